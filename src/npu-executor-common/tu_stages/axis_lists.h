// The plain lists the tensor-unit stages make of shapes: the axes of some parts of a five-part
// shape walked in order (first group first, each front to back), their sizes and products,
// suffix strides, and the index lists that become axis permutations. Two axes are equal when
// their tags and sizes are; an axis is contained in a buffer shape when one of its parts holds
// an equal axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"

namespace npu_ir_common {
struct BufferShape;
}  // namespace npu_ir_common

namespace npu_executor_common {

using AxisGroups = std::span<const std::span<const npu_ir_common::TaggedAxis>>;
using IndexRange = std::pair<std::size_t, std::size_t>;  // [first, second)
using IndexPair = std::pair<std::size_t, std::size_t>;   // (key, index)

std::vector<const npu_ir_common::TaggedAxis*> collect_axis_refs(AxisGroups groups);
// The axes of the groups the shape contains, in walk order.
std::vector<const npu_ir_common::TaggedAxis*> collect_axes_contained(AxisGroups groups,
                                                                     const npu_ir_common::BufferShape& shape);
// Whether some axis of the groups is not contained in the shape.
bool find_axis_not_contained(AxisGroups groups, const npu_ir_common::BufferShape& shape);
std::vector<uint64_t> collect_axis_sizes(AxisGroups groups);
// The sizes of the axes at the positions, in position order; a position past the axes stops.
std::vector<uint64_t> gather_axis_sizes(std::span<const std::size_t> positions,
                                        std::span<const npu_ir_common::TaggedAxis> axes);
// The product of the sizes of the last n axes of the walk (all of them when there are fewer);
// past 64 bits an error.
base::Result<uint64_t, base::Report> innermost_volume(AxisGroups groups, std::size_t n);
// `base`, then base times the sizes from the last one inwards, leaving out the first
// `leading`: with leading 1, one stride per size. A negative size stops; a stride past 64 bits
// is an error.
base::Result<std::vector<uint64_t>, base::Report> suffix_strides(std::span<const int64_t> sizes, uint64_t base,
                                                                 std::size_t leading);

// The indices of the range not in `excluded`, ascending.
std::vector<std::size_t> range_without(IndexRange range, std::span<const std::size_t> excluded);
// Appends every i of the range, ascending, for which i - shift is not in `excluded`.
void extend_range_without_shifted(std::vector<std::size_t>& out, IndexRange range, std::size_t shift,
                                  std::span<const std::size_t> excluded);
// The range's indices, then the list's entries.
std::vector<std::size_t> collect_range_then_list(std::optional<IndexRange> range,
                                                 std::optional<std::span<const std::size_t>> list);
std::vector<std::size_t> second_components(std::span<const IndexPair> pairs);
void extend_second_components(std::vector<std::size_t>& out, std::span<const IndexPair> pairs);
// Appends (key, index + shift) for every pair.
void extend_pairs_shifted(std::vector<IndexPair>& out, std::vector<IndexPair> pairs, std::size_t shift);

}  // namespace npu_executor_common
