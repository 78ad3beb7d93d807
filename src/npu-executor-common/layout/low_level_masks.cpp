// LowLevelTrim, LowLevelIntraPad and LowLevelMask: fixed values written over regions of a copy
// of the input.
#include "npu-executor-common/layout/low_level_masks.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/axis/axis_tag_match.h"
#include "npu-ir-common/element/scalar_quantize.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/label_keys.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::IrBuffer;
using npu_ir_common::StridedShape;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TensorLike;
using Buffer = base::Result<IrBuffer, base::Report>;

base::Report masks_error(std::string text) { return base::Report(std::move(text)); }

// StridedShape::slice_axis, with a range leaving the axis an error instead of a stop.
base::Result<void, base::Report> slice_axis(StridedShape& shape, std::size_t position, uint64_t start, uint64_t end) {
  const npu_ir_common::StridedAxis& axis = shape.axes.at(position);
  // `start` must lie inside the axis even for an empty range. On an axis of 8, 6..8 passes while
  // 8..8 and 6..9 are errors.
  if (!(start < axis.size && start <= end && end <= axis.size)) {
    return base::unexpected(masks_error(fmt::format("cannot slice {} by {}..{}", axis, start, end)));
  }
  shape.slice_axis(position, start, end);
  return {};
}

// The element offsets of positions [start, size) of one logical axis: each piece adds
// stride * (x / divisor), x taking x % divisor after it.
base::Result<std::vector<uint64_t>, base::Report> axis_offsets(const npu_ir_common::SelectionPieces& pieces,
                                                               uint64_t start, uint64_t size) {
  // The loop below indexes both lists with one counter and divides by each divisor, so unequal
  // lengths or a zero divisor must stop here.
  if (pieces.strides.size() != pieces.divisors.size() || std::ranges::count(pieces.divisors, 0) != 0) {
    return base::unexpected(masks_error(fmt::format("invalid projection pieces {:?}", pieces)));
  }
  std::vector<uint64_t> offsets;
  // A `start` at or past `size` gives an empty list, which the trim reads as nothing to mask.
  for (uint64_t position = start; position < size; ++position) {
    uint64_t rest = position;
    uint64_t offset = 0;
    for (std::size_t j = 0; j < pieces.strides.size(); ++j) {
      // For example, strides {16, 1} with divisors {4, 1} send position 6 to 16 * 1 + 1 * 2 = 18.
      offset += pieces.strides[j] * (rest / pieces.divisors[j]);
      rest %= pieces.divisors[j];
    }
    offsets.push_back(offset);
  }
  return offsets;
}

}  // namespace

// Overwrites the elements whose position along `trim.axis` is `valid_size` or later, over the full
// extent of the other axes. It lists the offsets each axis contributes, then visits every
// combination and writes the quantized mask value at the sum.
Buffer calculate_low_level_trim(const npu_ir::op::LowLevelTrim& trim, const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike tensor = *VL_TRY(tensors.get(trim.input));
  const auto projection = tensor.shape.as_projection_shape();
  if (!projection) {
    return base::unexpected(masks_error(fmt::format("LowLevelTrim: not implemented for the shape {}", tensor.shape)));
  }
  const npu_ir_common::ProjectionShape& shape = **projection;
  const std::vector<TaggedAxis> axes = shape.logical_axes();
  const auto trimmed = std::ranges::find_if(axes, [&](const TaggedAxis& axis) { return axis.tag == trim.axis; });
  if (trimmed == axes.end()) {
    return base::unexpected(masks_error(fmt::format("LowLevelTrim: axis {} not found in {}", trim.axis, shape)));
  }
  // The summed offsets index the byte buffer directly, which holds because an Int8 element is one
  // byte.
  if (tensor.element_type.kind() != npu_ir_common::ElementKind::Int8) {
    return base::unexpected(
        masks_error(fmt::format("LowLevelTrim: not implemented for the element type {}", tensor.element_type)));
  }
  const auto [zero_point, scale] = VL_TRY(tensor.element_type.checked_zero_point_and_scale());
  // The scale is checked before `quantize_i8` uses it.
  if (!npu_ir_common::is_normal_scale(scale)) {
    return base::unexpected(masks_error(fmt::format("abnormal scale: {}", scale)));
  }
  const int8_t mask = npu_ir_common::quantize_i8(static_cast<double>(trim.mask_value), zero_point, scale);
  const std::vector<npu_ir_common::SelectionPieces> pieces =
      VL_TRY(npu_ir_common::build_projection(shape.to_buffer_shape(), axes));
  // The offsets of the masked positions of each axis; the region is their sums.
  std::vector<std::vector<uint64_t>> offsets;
  // Only the trimmed axis starts at `valid_size`. With axes of 2 and 8 and a valid size of 5 on
  // the second, the lists hold 2 and 3 offsets, so 6 elements are masked.
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const uint64_t start = axes.begin() + static_cast<std::ptrdiff_t>(i) == trimmed ? trim.valid_size : 0;
    offsets.push_back(VL_TRY(axis_offsets(pieces.at(i), start, axes[i].size)));
  }
  // An empty list means an empty region, as when `valid_size` reaches the axis size. The walk
  // below reads the first entry of each list, so this case has to leave earlier, with the data
  // unchanged.
  if (std::ranges::any_of(offsets, [](const auto& list) { return list.empty(); })) {
    return std::move(tensor).into_buffer();
  }
  tensor.buffer.make_mut();
  const std::span<uint8_t> bytes = tensor.buffer.as_mut_slice();
  std::vector<std::size_t> index(offsets.size(), 0);
  while (true) {
    uint64_t offset = 0;
    for (std::size_t i = 0; i < index.size(); ++i) offset += offsets[i][index[i]];
    if (offset >= bytes.size()) {
      return base::unexpected(masks_error(
          fmt::format("LowLevelTrim: element {} lies beyond the buffer of {} elements", offset, bytes.size())));
    }
    bytes[offset] = static_cast<uint8_t>(mask);
    // Steps the indices like an odometer, last axis fastest: an index that reaches its list's end
    // returns to 0 and carries to the axis before it. With lists of 2 and 3, (0, 2) becomes (1,
    // 0), and after (1, 2) the carry leaves the first axis, so `axis` is 0 and the walk ends.
    std::size_t axis = index.size();
    while (axis > 0 && ++index[axis - 1] == offsets[axis - 1].size()) index[--axis] = 0;
    if (axis == 0) break;
  }
  return std::move(tensor).into_buffer();
}

// Overwrites the first `leading` and last `trailing` positions of an axis with the pad value; the
// shape does not grow. Entry k of `output_pad_per_cluster` belongs to cluster k and names its own
// axis.
Buffer calculate_low_level_intra_pad(const npu_ir::op::LowLevelIntraPad& pad,
                                     const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike tensor = *VL_TRY(tensors.get(pad.input));
  const BufferShape buffer = VL_TRY(tensor.shape.to_buffer_shape());
  // Without chip and cluster axes there is no outer axis to select a cluster on, so entries then
  // apply to the whole buffer.
  const bool per_cluster = !buffer.chip_shape.inner.empty() || !buffer.cluster_shape.inner.empty();
  const std::vector<const TaggedAxis*> all_axes = buffer.all_axes();
  uint64_t cluster = 0;
  for (const auto& [tag, counts] : pad.output_pad_per_cluster) {
    const auto [leading, trailing] = counts;
    const auto found = std::ranges::find_if(all_axes, [&](const TaggedAxis* axis) { return axis->tag == tag; });
    if (found == all_axes.end()) return base::unexpected(masks_error(fmt::format("{} not found in {}", tag, buffer)));
    // The index within `all_axes` also serves as the axis index into the stored layout, so both
    // must list the axes in the same order.
    const auto position = static_cast<std::size_t>(found - all_axes.begin());
    // The elements where the tensor's views keep them: the chip, cluster and partitioning axes
    // step by their power-of-two padded sizes.
    StridedShape block = VL_TRY(npu_ir_common::stored_layout(buffer));
    // The entry's index selects one position of the outermost axis. An entry past that axis's size
    // fails here, while clusters without an entry keep their data.
    if (per_cluster) VL_TRY(slice_axis(block, 0, cluster, cluster + 1));
    const uint64_t size = (*found)->size;
    if (leading != 0) {
      // Each end is cut from its own copy of `block`, so the leading cut does not narrow the
      // trailing one.
      StridedShape region = block;
      VL_TRY(slice_axis(region, position, 0, leading));
      VL_TRY(npu_ir_common::fill_with_pad_value(tensor, std::move(region), pad.pad_value));
    }
    // A zero count must be skipped, since its start would equal the size and `slice_axis` rejects
    // that. On an axis of 10, a count of 3 fills 7..10, and a count of 12 becomes 10..22 and is
    // reported as an error.
    if (trailing != 0) {
      // A count past the axis would wrap below its start.
      const uint64_t start = trailing <= size ? size - trailing : size;
      StridedShape region = block;
      VL_TRY(slice_axis(region, position, start, start + trailing));
      VL_TRY(npu_ir_common::fill_with_pad_value(tensor, std::move(region), pad.pad_value));
    }
    ++cluster;
  }
  return std::move(tensor).into_buffer();
}

// Fills a range of rows per cluster with the pad value. The buffer is rearranged so that the
// cluster, split and slice axes form one leading row axis, the ranges are filled there, and the
// rearrangement is undone.
Buffer calculate_low_level_mask(const npu_ir::op::LowLevelMask& mask, const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike tensor = *VL_TRY(tensors.get(mask.input));
  // This copy must outlive the work below: `shape` refers into it while `tensor.shape` is
  // replaced, and it is put back at the end.
  const npu_ir_common::Shape original = tensor.shape;
  const uint64_t slice_axis_position = VL_TRY(original.slice_outermost_axis()).value;
  const auto projection = original.as_projection_shape();
  if (!projection) return base::unexpected(masks_error(fmt::format("unsupported tensor shape({})", original)));
  const npu_ir_common::ProjectionShape& shape = **projection;
  if (shape.in_slice_shape.axes.empty()) {
    return base::unexpected(masks_error(fmt::format("LowLevelMask: {} has no in-slice axis", shape)));
  }
  const npu_ir_common::AxisTag& row_tag = shape.in_slice_shape.axes.front().tag;
  const auto& partitioning = shape.partitioning_shape.axes;
  // Matching is by label, so the partitioning axis may differ from the in-slice axis in the rest
  // of its tag.
  const auto split = std::ranges::find_if(partitioning, [&](const npu_ir_common::StridedAxis& axis) {
    return npu_ir_common::has_same_label(axis.tag, row_tag);
  });
  if (split == partitioning.end()) {
    return base::unexpected(masks_error(
        fmt::format("LowLevelMask: no partitioning axis of {} splits the in-slice axis {}", shape, row_tag)));
  }
  const uint64_t leading = shape.chip_shape.axes.size() + shape.cluster_shape.axes.size();
  const uint64_t split_position = leading + static_cast<uint64_t>(split - partitioning.begin());
  const std::vector<uint64_t> sizes = VL_TRY(shape.buffer_sizes());
  // The last buffer size is the aligned tail volume, not an axis of its own. Naming the split axis
  // would list it twice in `merged`, and a chip or cluster axis is already among the leading ones.
  if (slice_axis_position >= sizes.size() - 1 || slice_axis_position == split_position ||
      slice_axis_position < leading) {
    return base::unexpected(masks_error(
        fmt::format("LowLevelMask: the slice axis {} of {} is not a partitioning or in-slice axis apart from {}",
                    slice_axis_position, shape, split_position)));
  }
  // A split axis of 4 and a slice axis of 8 give 32 rows per cluster, so cluster 1 starts at row
  // 32.
  const uint64_t step = sizes[split_position] * sizes[slice_axis_position];
  VL_TRY(tensor.set_shape(npu_ir_common::UnlabeledShape{sizes}));
  // The chip and cluster axes come first so that the rows of one cluster stay together, `step` in
  // a row.
  std::vector<uint64_t> merged;
  for (uint64_t axis = 0; axis < leading; ++axis) merged.push_back(axis);
  merged.push_back(split_position);
  merged.push_back(slice_axis_position);
  const npu_ir_common::PartitionMerge unmerge = VL_TRY(npu_ir_common::partition_merge(tensor, merged));
  // The merged rows are `step` rows a cluster; a range is kept inside its own cluster's rows.
  const uint64_t clusters = step == 0 ? 0 : tensor.shape.to_sizes().front() / step;
  uint64_t first_row = 0;
  uint64_t cluster = 0;
  for (const auto& [start, length] : mask.ranges_per_cluster) {
    // An empty range is skipped before any check, but the counters below still advance, keeping
    // entry k tied to cluster k.
    if (length != 0) {
      if (cluster >= clusters) {
        return base::unexpected(
            masks_error(fmt::format("LowLevelMask: a range for cluster {} of {}", cluster, clusters)));
      }
      // Comparing with `step - start` avoids overflow in `start + length`, and testing `start >
      // step` first keeps the subtraction from wrapping. With 32 rows, start 30 and length 4 fail
      // because 4 > 2.
      if (start > step || length > step - start) {
        return base::unexpected(masks_error(fmt::format("LowLevelMask: rows {}..{} leave the {} rows of cluster {}",
                                                        start, start + length, step, cluster)));
      }
      // The layout is built anew for each range, because slicing narrows it and the fill takes it
      // over. For cluster 1 with 32 rows each, start 4 and length 3 select rows 36..39.
      StridedShape rows = StridedShape::from_signed(VL_TRY(tensor.shape.to_strided_shape()));
      VL_TRY(slice_axis(rows, 0, first_row + start, first_row + start + length));
      VL_TRY(npu_ir_common::fill_with_pad_value(tensor, std::move(rows), mask.pad_value));
    }
    first_row += step;
    ++cluster;
  }
  // The order matters: the merged axis is split first, then the axes return to their places, and
  // only then do the sizes line up with the original shape again.
  VL_TRY(tensor.set_shape(unmerge.shape));
  VL_TRY(npu_ir_common::permute_axes(tensor, unmerge.inverse));
  VL_TRY(tensor.set_shape(original));
  return std::move(tensor).into_buffer();
}

}  // namespace npu_executor_common
