/*
 * Describes a buffer shape as loop levels and walks them like an odometer to tell valid positions
 * from padding. One search collects the pieces of a labelled axis, and another pass over the same
 * parts builds the levels, innermost first. A position is judged by summing counter times stride
 * per dimension and comparing with the limits; flagging a run of slots alternates that test with a
 * step of the counters. Counters and levels must have equal length throughout.
 */
#include "npu-ir/tu_commands/valid_count_walks.h"

#include <fmt/format.h>

#include <array>

#include "base/panic.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/axis/axis_tag_match.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::TaggedAxis;

// Must follow the order of BufferShape::parts(), since both are read with the same index;
// otherwise pieces and levels would be given the wrong part.
constexpr std::array<ShapePart, 5> kParts = {ShapePart::Chip, ShapePart::Cluster, ShapePart::Partitioning,
                                             ShapePart::InSlice, ShapePart::Tail};

// Panics on a length mismatch, because the loops index both spans with one index.
void check_counters(std::span<const uint64_t> counters, std::span<const LoopLevel> levels) {
  if (counters.size() != levels.size()) {
    base::panic_assert_eq_failed(std::to_string(counters.size()), std::to_string(levels.size()));
  }
}

}  // namespace

std::vector<LabelMatch> find_label_matches(const npu_ir_common::BufferShape& shape, const AxisTag& needle) {
  std::vector<LabelMatch> found;
  const auto parts = shape.parts();
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::vector<TaggedAxis>& axes = parts[p]->inner;
    for (std::size_t k = 0; k < axes.size(); ++k) {
      if (!npu_ir_common::label_is_prefix_of(needle, axes[k].tag)) continue;
      const auto* strided = std::get_if<npu_ir_common::LabelStrideTag>(&axes[k].tag);
      // A matching label whose tag is not a plain LabelStrideTag panics here instead of returning
      // an error.
      if (strided == nullptr) base::panic_not_implemented();
      found.push_back({k, axes[k].size, strided->stride, kParts[p]});
    }
  }
  return found;
}

base::Result<std::vector<LoopLevel>, base::Report> dimension_items(const npu_ir_common::BufferShape& shape,
                                                                   const DimensionMap& dimensions) {
  std::vector<LoopLevel> levels;
  const auto parts = shape.parts();
  // Parts and axes are both walked backwards, which puts the last tail axis at level 0.
  for (std::size_t p = parts.size(); p > 0; --p) {
    const ShapePart part = kParts[p - 1];
    const std::vector<TaggedAxis>& axes = parts[p - 1]->inner;
    for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
      // An axis without an entry keeps stride 0 and no dimension: it is still counted through but
      // moves no coordinate.
      LoopLevel level{axis->size, 0, kNoValidCountDim, part};
      const auto entry = dimensions.find(npu_ir_common::truncate_label(axis->tag));
      // Axes outside the tail can share this key, for example untagged ones, so only the tail axis
      // takes the dimension, with stride 1.
      if (entry != dimensions.end() && entry->second.tail_only) {
        if (part == ShapePart::Tail) level = {axis->size, 1, entry->second.dim, part};
      } else if (entry != dimensions.end()) {
        const std::optional<uint64_t> stride = axis->tag.integer_stride();
        if (!stride || std::holds_alternative<npu_ir_common::LabelSymbolicStrideTag>(axis->tag)) {
          return base::unexpected(
              base::Report(fmt::format("the valid-count axis {} carries no stride of its tag", *axis)));
        }
        level = {axis->size, *stride, entry->second.dim, part};
      }
      levels.push_back(level);
    }
  }
  return levels;
}

bool advance_counters(std::span<uint64_t> counters, std::span<const LoopLevel> levels) {
  check_counters(counters, levels);
  // Carries like an odometer with level 0 fastest. Sizes 2 and 3 go (0,0), (1,0), (0,1) up to
  // (1,2), then wrap to (0,0) and return false; an empty list returns false at once.
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (++counters[i] < levels[i].size) return true;
    counters[i] = 0;
  }
  return false;
}

bool position_is_valid(std::span<const uint64_t> counters, std::span<const LoopLevel> levels,
                       std::span<const uint64_t> limits, uint32_t skip) {
  check_counters(counters, levels);
  std::array<uint64_t, kValidCountDims> coordinates{};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const LoopLevel& level = levels[i];
    if (level.dim >= kValidCountDims || level.dim >= limits.size()) continue;
    if (level.part == ShapePart::Partitioning && (skip >> level.dim & 1) != 0) continue;
    // Levels of one dimension add up. With sizes 4 and 3, strides 1 and 4 and limit 10, counters
    // (1, 2) give 9, which is valid, and (2, 2) give 10, which is not.
    coordinates[level.dim] += counters[i] * level.stride;
  }
  for (std::size_t d = 0; d < limits.size() && d < kValidCountDims; ++d) {
    if (coordinates[d] >= limits[d]) return false;
  }
  return true;
}

uint32_t partition_tail_dims(std::span<const LoopLevel> levels) {
  uint32_t partitioning = 0;
  uint32_t tail = 0;
  for (const LoopLevel& level : levels) {
    if (level.dim >= kValidCountDims) continue;
    if (level.part == ShapePart::Partitioning) partitioning |= 1U << level.dim;
    if (level.part == ShapePart::Tail) tail |= 1U << level.dim;
  }
  // Bit d is set when dimension d occurs in both parts: partitioning dimensions 0 and 1 with tail
  // dimension 0 give 1.
  return partitioning & tail;
}

base::Result<std::vector<uint8_t>, base::Report> valid_position_flags(std::span<const uint8_t> slots,
                                                                      std::span<uint64_t> counters,
                                                                      std::span<const LoopLevel> levels,
                                                                      std::span<const uint64_t> limits,
                                                                      uint32_t skip) {
  // Checked here so that a mismatch returns an error before check_counters can panic.
  if (counters.size() != levels.size()) {
    return base::unexpected(base::Report(
        fmt::format("a multi-index of {} counters walks {} valid-count axes", counters.size(), levels.size())));
  }
  std::vector<uint8_t> flags;
  flags.reserve(slots.size());
  for (const uint8_t slot : slots) {
    // A zero slot is flagged 0 without using up a position. Slots 1, 0, 1 over one level of size
    // 4, stride 1 and limit 1 give 1, 0, 0 and leave the counter at 2. The counters belong to the
    // caller, so a later call goes on from there.
    if (slot == 0) {
      flags.push_back(0);
      continue;
    }
    flags.push_back(position_is_valid(counters, levels, limits, skip) ? 1 : 0);
    advance_counters(counters, levels);
  }
  return flags;
}

}  // namespace npu_ir
