// Rules that the shape kinds, the composite placement shapes and the shape queries apply to
// whole axis lists, each in one pass and in list order: selections of axes, conversions
// between the axis records, the sizes and strides of the parts of a layout, offsets broken
// into indices, the per-group rules of axes grouped by base label, and the choice of tile axes
// for a split. Inputs are only read; every result is a new list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/group_by_key.h"
#include "base/panic.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

// The parts of a multi-part layout, visited in order (chip, cluster, partitioning, in-slice,
// tail for the five-part shapes).
using StridedParts = std::span<const std::span<const StridedAxis>>;
using TaggedParts = std::span<const std::span<const TaggedAxis>>;

// --- selections and conversions ----------------------------------------------------------

// The axes that carry the reference tag's label (has_same_label), are longer than 1 and, with
// a bound, have a tag stride below it (1 for tags without one).
std::vector<const StridedAxis*> axes_with_same_label(std::span<const StridedAxis> axes, const AxisTag& reference,
                                                     std::optional<uint64_t> bound);
std::vector<const StridedAxis*> axes_with_nonzero_stride(std::span<const StridedAxis> axes);
// The axes of the parts, in order, whose label cut before its first "/" is the text (C finds
// C, C/o and C/i; unlabelled axes never match).
std::vector<const StridedAxis*> axes_of_base_label(StridedParts parts, std::string_view text);
// Tag and size of each axis of the parts that is not Broadcast or Dummy.
std::vector<TaggedAxis> tagged_axes_of_parts(StridedParts parts);
// Tag and size of each axis, the stride dropped.
std::vector<TaggedAxis> tagged_axes_of_strided(std::span<const StridedAxis> axes);
// LabelStride {label, strides[i]} of size sizes[i]; the lists must have one length and the
// strides be non-negative (broken invariants otherwise).
std::vector<TaggedAxis> label_stride_axes(const AxisTagLabel& label, std::span<const int64_t> strides,
                                          std::span<const uint64_t> sizes);
// The listed indices in their order, then every index below n not listed, ascending.
std::vector<uint64_t> indices_first(std::span<const uint64_t> listed, uint64_t n);
// Label tags with the short texts of the labels, in map order.
std::vector<TaggedAxis> labelled_axes_of_kind_map(const LabelSizeMap& map);
// LabelStride {position, 1} axes from constant sizes, positions from `first`; the error of the
// first size that is not a non-negative constant.
base::Result<std::vector<TaggedAxis>, base::Report> position_labelled_axes(std::span<const SymExpr> sizes,
                                                                           uint64_t first);
// None-tagged axes for the pairs of the two lists, as many as the shorter holds.
std::vector<StridedAxis> untagged_strided_axes(std::span<const uint64_t> sizes, std::span<const int64_t> strides);
// Copies of the items at the positions, in their order (repeats and omissions allowed); a
// position past the list is a broken invariant.
template <class T>
std::vector<T> gather_by_permutation(std::span<const T> items, std::span<const uint64_t> permutation) {
  std::vector<T> gathered;
  gathered.reserve(permutation.size());
  for (const uint64_t position : permutation) {
    if (position >= items.size())
      base::panic_index_out_of_bounds(std::to_string(items.size()), std::to_string(position));
    gathered.push_back(items[position]);
  }
  return gathered;
}
// The axes whose size is not 1 (size 0 stays), in order.
std::vector<const StridedAxis*> non_unit_axes(std::span<const StridedAxis> axes);
// Copies of the axes whose stride is a multiple of m, and of the others, each in order. A
// modulus of 0 for a non-empty list is an error.
base::Result<std::pair<std::vector<StridedAxis>, std::vector<StridedAxis>>, base::Report> partition_by_stride_multiple(
    std::span<const StridedAxis> axes, int64_t m);
// The position the table gives each letter, in order; a letter the table lacks is a broken
// invariant ("no entry found for key").
std::vector<uint64_t> axis_map_positions(const std::map<uint8_t, uint64_t>& table, std::span<const uint8_t> letters);
// The axes of the layout (innermost first, the parts walked backwards) whose tag the target's
// tag names: Label matches Label and LabelStride, LabelStride matches LabelStride,
// SparseLabelStride matches SparseLabelStride, when the target label's '/'-segments begin the
// candidate's (label_segments_prefix); other targets match nothing.
std::vector<StridedAxis> matching_axes_innermost_first(const TaggedAxis& target, StridedParts parts);

// --- sizes, strides and offsets of the parts ----------------------------------------------

// The strides of all axes, unsigned; a negative stride is a broken invariant ("Only supports
// stride >= 0, but got {}").
std::vector<uint64_t> nonnegative_strides_of_parts(StridedParts parts);
// The same with the message of a failed conversion ("called `Result::unwrap()` on an `Err`
// value").
std::vector<uint64_t> unsigned_strides_of_parts(StridedParts parts);
std::vector<uint64_t> sizes_of_strided_parts(StridedParts parts);
// Row-major strides of the sizes (the last axis 1, each other the product of the sizes after
// it), outermost first, in wrapping arithmetic; none for no sizes.
std::vector<uint64_t> row_major_strides(std::span<const uint64_t> sizes);
// The same innermost first: [1, s(n-1), s(n-1) * s(n-2), ..] without the outermost size; [1]
// for no sizes.
std::vector<uint64_t> row_major_strides_innermost_first(std::span<const uint64_t> sizes);
std::vector<uint64_t> row_major_strides_innermost_first(std::span<const TaggedAxis> axes);
// The sizes of all axes, the last one of the layout rounded up to the tail alignment (an
// alignment of 0 aligns nothing); an error when the rounding overflows.
base::Result<std::vector<uint64_t>, base::Report> aligned_sizes_of_buffer_parts(TaggedParts parts,
                                                                                uint64_t tail_alignment);
// The offset divided by each stride in turn (truncating), each remainder carried to the next:
// the quotients and the last remainder. A zero stride and MIN / -1 are broken invariants.
std::pair<std::vector<int64_t>, int64_t> split_offset_by_strides(int64_t offset, std::span<const int64_t> strides);
// x[i] - (y[s + i + 1] + ... + y[last] + b) for each i (wrapping); a start past y is a broken
// invariant.
std::vector<int64_t> offsets_less_tail_sums(std::span<const int64_t> x, std::span<const int64_t> y, std::size_t s,
                                            int64_t b);

// --- groups of axes by base label --------------------------------------------------------

// A group of split halves (every labelled axis ends in "/i" or "/o"; None axes pass) becomes
// one axis of the group's base tag and the product of all sizes; any other group is ordered
// by tag stride, largest first, and its contiguous neighbours merged. The group must not be
// empty.
std::vector<TaggedAxis> merge_label_group(std::span<const TaggedAxis> group);
// The product of the sizes of each group of axes (1 for an empty group), in the groups' order;
// an error when a product exceeds 64 bits.
base::Result<std::vector<std::pair<AxisTagLabel, uint64_t>>, base::Report> label_group_volumes(
    const base::Groups<AxisTagLabel, TaggedAxis>& groups);
// (stride, stride * size) of every labelled axis, strides of tags without one counting as 1.
std::vector<uint64_t> split_points_of_group(std::span<const TaggedAxis> group);

// --- tile axes for a split -----------------------------------------------------------------

// The positions and records of the tile axes that can take a split by `factor`: on the same
// side of the limit m as the reference v (valid_size * axis_class_stride against v), a valid
// size equal to the factor (or larger, when not `exact`), pads that the factor divides, and
// the axis class asked for (any without one). A factor of 0 that reaches the pad test is a
// broken invariant.
template <class Record>
std::vector<std::pair<std::size_t, const Record*>> tile_split_candidates(std::span<const Record> records,
                                                                         uint64_t factor, uint64_t v, uint64_t m,
                                                                         bool exact,
                                                                         std::optional<AxisClass> axis_class) {
  std::vector<std::pair<std::size_t, const Record*>> candidates;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    if (!record.is_tile) continue;
    const bool below = static_cast<uint64_t>(record.valid_size * record.axis_class_stride) < m;
    if (below != (v < m)) continue;
    if (!(record.valid_size == factor || (record.valid_size > factor && !exact))) continue;
    if (factor == 0) base::panic_remainder_by_zero();
    if (record.rpad % factor != 0 || record.lpad % factor != 0) continue;
    if (axis_class && *axis_class != record.axis_class) continue;
    candidates.emplace_back(i, &record);
  }
  return candidates;
}

}  // namespace npu_ir_common
