/*
 * Turns per-axis ranges into lengths and multiplies them, so (2, 5) and (0, 4) give 3 and 4, then
 * 12.
 */
#include "generator/pipeline/placements.h"

#include "generator/pipeline/shape_utilities.h"

namespace generator {

std::optional<std::vector<std::uint64_t>> placement_extents(const llm_common::Placements& placements) {
  std::vector<std::uint64_t> extents;
  extents.reserve(placements.size());
  for (const auto& [start, end] : placements) {
    // An empty range passes with extent 0; a reversed one would wrap the unsigned subtraction.
    if (end < start) return std::nullopt;
    extents.push_back(end - start);
  }
  return extents;
}

std::optional<std::uint64_t> placement_element_count(const llm_common::Placements& placements) {
  const std::optional<std::vector<std::uint64_t>> extents = placement_extents(placements);
  if (!extents) return std::nullopt;
  return shape_element_count(*extents);
}

}  // namespace generator
