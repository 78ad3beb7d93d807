/*
 * Flattens the levels of a contraction record into one tile order and answers position queries
 * against it. The constructor fills axes and level_of in step, so an index k means the same axis
 * in both. The other functions work on those positions or on ranges of levels, and position_of
 * leads from a tag back to a position, which is how the axes of a shape become tile positions.
 */
#include "npu-executor-common/tu_contraction/axis_lists.h"

#include <algorithm>
#include <optional>

#include "base/panic.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_match.h"

namespace npu_executor_common {

using npu_ir::ContractionAxis;
using npu_ir_common::AxisTag;
using npu_ir_common::TaggedAxis;

// axes keeps addresses of the elements reached through levels, so the storage behind those lists
// must outlive its use. If the first three levels hold 2, 0 and 1 axes, level_of starts 0, 0, 2.
TileAxes::TileAxes(const npu_ir::TuContractionAxes& inner) {
  for (std::size_t level = 0; level < kLevelCount; ++level) {
    levels[level] = inner.list_in_full_walk(level);
    for (const ContractionAxis& axis : levels[level]) {
      axes.push_back(&axis);
      level_of.push_back(level);
    }
  }
}

std::size_t TileAxes::position_of(const AxisTag& tag) const {
  // Counting down makes the last duplicate win: tags a, b, a give 2 for a.
  for (std::size_t k = axes.size(); k-- > 0;) {
    if (axes[k]->tag == tag) return k;
  }
  base::panic_unwrap_none();
}

ContractionAxisSet TileAxes::contraction_set() const {
  ContractionAxisSet set;
  collect_contraction_axes(range(kSliceDummyLevel, kLevelCount), set);
  return set;
}

std::vector<std::size_t> TileAxes::broadcast_positions() const {
  std::vector<std::size_t> positions;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (level_of[k] >= kSliceDummyLevel && axes[k]->is_contraction && axes[k]->is_output_tile) positions.push_back(k);
  }
  return positions;
}

std::vector<std::size_t> shape_positions_by_tag(std::span<const npu_ir_common::StridedAxes* const> parts,
                                                std::span<const std::size_t> excluded, const TileAxes& tiles) {
  std::vector<std::size_t> positions;
  for (const npu_ir_common::StridedAxes* part : parts) {
    for (const npu_ir_common::StridedAxis& axis : part->axes) {
      // Exclusion goes by tag, not by position, so an axis is dropped even if position_of would
      // lead to another tile axis with the same tag.
      const bool dropped = std::ranges::any_of(excluded, [&](std::size_t k) { return tiles.axes[k]->tag == axis.tag; });
      if (!dropped) positions.push_back(tiles.position_of(axis.tag));
    }
  }
  return positions;
}

std::vector<std::size_t> concat_positions(std::vector<std::size_t> first, std::vector<std::size_t> second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<TaggedAxis> sliding_tile_axes(const TileAxes& tiles, const AxisTag& tag) {
  std::vector<TaggedAxis> found;
  for (const auto suffixed : {&npu_ir_common::with_f_suffix, &npu_ir_common::with_w_suffix}) {
    std::optional<AxisTag> wanted;
    for (const ContractionAxisList level : tiles.range(kOuterAccLevel, kLevelCount)) {
      for (const ContractionAxis& axis : level) {
        // Deferred until an axis is at hand: with empty window levels, a tag without a label gives
        // an empty list instead of a stop.
        if (!wanted) wanted = suffixed(tag);
        if (!wanted) base::panic_unwrap_none();
        if (npu_ir_common::has_same_label(axis.tag, *wanted)) found.push_back({axis.tag, axis.size});
      }
    }
  }
  return found;
}

}  // namespace npu_executor_common
