// The walks of the valid-count generator over a buffer shape's five parts, and the per-slot
// validity test they feed. A position is a multi-index over loop levels (level 0 innermost);
// each level adds its counter times its stride to one valid-count dimension, and the position is
// valid when every dimension's sum stays below that dimension's limit.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir {

// The part of a buffer shape an axis lies in, by its ordinal.
VL_ENUM_CLASS(ShapePart, uint8_t, Chip, Cluster, Partitioning, InSlice, Tail)

// The dimension of a level that belongs to no valid-count dimension.
inline constexpr uint64_t kNoValidCountDim = 15;
// Dimensions from this number on take no part in the validity test.
inline constexpr uint64_t kValidCountDims = 4;

// One loop of the slot walk: its trip count, the coordinate step it adds to its dimension (0
// when it belongs to none), the dimension (kNoValidCountDim for none) and its axis's part.
struct LoopLevel {
  uint64_t size = 0;
  uint64_t stride = 0;
  uint64_t dim = kNoValidCountDim;
  ShapePart part = ShapePart::Chip;
  friend bool operator==(const LoopLevel&, const LoopLevel&) = default;
};
VL_RECORD(LoopLevel, "LoopLevel", size, stride, dim, part)

// An axis of a part whose tag carries a searched label: its position in its part, its size,
// the stride of its LabelStride tag and its part.
struct LabelMatch {
  uint64_t index = 0;
  uint64_t size = 0;
  uint64_t stride = 0;
  ShapePart part = ShapePart::Chip;
  friend bool operator==(const LabelMatch&, const LabelMatch&) = default;
};
VL_RECORD(LabelMatch, "LabelMatch", index, size, stride, part)

// The axes of the parts, chip to tail and first to last within a part, whose tag carries the
// needle's label (label_is_prefix_of: a Label needle matches Label and LabelStride axes, a
// LabelStride needle only LabelStride axes, a SparseLabelStride needle only SparseLabelStride
// axes). A matching axis without a LabelStride tag stops with "not implemented".
std::vector<LabelMatch> find_label_matches(const npu_ir_common::BufferShape& shape,
                                           const npu_ir_common::AxisTag& needle);

// How an axis tag enters the walk: a strided entry gives every axis of the tag its tag stride
// in `dim`; a tail entry gives only tail axes the stride 1.
struct DimensionEntry {
  uint64_t dim = 0;
  bool tail_only = false;
};
// Keyed by tags already cut by truncate_label.
using DimensionMap = std::map<npu_ir_common::AxisTag, DimensionEntry>;

// One level per axis, the tail's last axis first and the chip's first axis last, each looked up
// under its truncated tag; an axis without an entry, and a non-tail axis under a tail entry, is
// a level of no dimension. A strided entry on an axis whose tag carries no integer stride is an
// error naming the axis.
base::Result<std::vector<LoopLevel>, base::Report> dimension_items(const npu_ir_common::BufferShape& shape,
                                                                   const DimensionMap& dimensions);

// Adds one to the innermost counter, carrying outward; false when every counter wrapped to 0.
// One counter per level (a broken invariant otherwise).
bool advance_counters(std::span<uint64_t> counters, std::span<const LoopLevel> levels);

// The dimensions of `skip` (bit d for dimension d) are left out on partitioning levels; levels
// of a dimension at or past the limits (kNoValidCountDim among them) add nothing. One counter
// per level (a broken invariant otherwise).
bool position_is_valid(std::span<const uint64_t> counters, std::span<const LoopLevel> levels,
                       std::span<const uint64_t> limits, uint32_t skip);

// The dimensions that occur on a partitioning level and on a tail level, as position_is_valid's
// skip set.
uint32_t partition_tail_dims(std::span<const LoopLevel> levels);

// One flag per slot: false for a clear slot, which leaves the counters; for a set one the test at
// the counters, which then advance. Counters that differ in number from the levels are an error.
// Flags are bytes, 1 for set or valid.
base::Result<std::vector<uint8_t>, base::Report> valid_position_flags(std::span<const uint8_t> slots,
                                                                   std::span<uint64_t> counters,
                                                                   std::span<const LoopLevel> levels,
                                                                   std::span<const uint64_t> limits, uint32_t skip);

}  // namespace npu_ir
