// HaloExchange: the partitions of the output are overlapping frames of the full axis, copied
// row by row from the input's partitions laid end to end.
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::ProjectionShape;
using npu_ir_common::StridedShape;
using npu_ir_common::TensorLike;

base::Report halo_exchange_error(std::string text) { return base::Report(std::move(text)); }

// The tensor's partitions laid end to end along the split axis: rows [outer * inner, rest].
// `stored` is set when the views keep the elements elsewhere than the dense buffer sizes do.
struct Merged {
  npu_ir_common::StridedAxis outer;
  npu_ir_common::PartitionMerge unmerge;
  std::optional<StridedShape> stored;
};

// The sizes with the given strides, outermost first.
StridedShape rows_over(std::span<const uint64_t> sizes, std::span<const uint64_t> strides) {
  StridedShape layout;
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    layout.axes.push_back({npu_ir_common::NoneTag{}, sizes[k], static_cast<int64_t>(strides[k])});
  }
  return layout;
}

// The sizes laid out densely in row-major order.
StridedShape dense_rows(std::span<const uint64_t> sizes) {
  return rows_over(sizes, npu_ir_common::row_major_strides(sizes));
}

// Where the views find the elements over the axes of the buffer sizes: the chip, cluster and
// partitioning axes step by their power-of-two padded sizes, the aligned tail is one run.
base::Result<StridedShape, base::Report> stored_rows(const ProjectionShape& projection,
                                                     const std::vector<uint64_t>& sizes) {
  const auto [viewed, offset] = VL_TRY(projection.dense_shape_with_stride());
  // The buffer sizes end in the aligned tail volume where the views have the tail's axes.
  std::vector<uint64_t> strides(viewed.stride.begin(),
                                viewed.stride.begin() + static_cast<std::ptrdiff_t>(sizes.size() - 1));
  strides.push_back(1);
  StridedShape layout = rows_over(sizes, strides);
  layout.offset = static_cast<int64_t>(offset);
  return layout;
}

base::Result<Merged, base::Report> merge_partitions(TensorLike& tensor) {
  const ProjectionShape* shape = VL_TRY(tensor.shape.as_projection_shape());
  const ProjectionShape projection = *shape;
  const npu_ir_common::StridedAxis* inner = VL_TRY(projection.outer_in_slice_axis());
  const npu_ir_common::StridedAxis* outer = VL_TRY(projection.partitioning_axis_for(inner->tag));
  const uint64_t inner_position = projection.chip_shape.axes.size() + projection.cluster_shape.axes.size() +
                                  projection.partitioning_shape.axes.size();
  const uint64_t outer_position = projection.position_of(outer->tag).value();
  const std::vector<uint64_t> sizes = VL_TRY(projection.buffer_sizes());
  std::optional<StridedShape> stored = VL_TRY(stored_rows(projection, sizes));
  const StridedShape dense = dense_rows(sizes);
  if (stored->axes == dense.axes && stored->offset == 0) {
    stored.reset();
    VL_TRY(tensor.set_shape(npu_ir_common::UnlabeledShape{sizes}));
  } else {
    TensorLike rows = VL_TRY(TensorLike(npu_ir_common::UnlabeledShape{sizes}, tensor.element_type).empty_like());
    VL_TRY(npu_ir_common::copy_region_to(tensor, *stored, rows, dense));
    tensor = std::move(rows);
  }
  const std::vector<uint64_t> order = {outer_position, inner_position};
  npu_ir_common::PartitionMerge unmerge = VL_TRY(npu_ir_common::partition_merge(tensor, order));
  return Merged{*outer, std::move(unmerge), std::move(stored)};
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_halo_exchange(const npu_ir::op::HaloExchange& halo,
                                                             const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike input = *VL_TRY(tensors.get(halo.input));
  const TensorLike* output_tensor = VL_TRY(tensors.get(halo.output));
  TensorLike output = VL_TRY(TensorLike(*output_tensor).empty_like());
  TensorLike laid = output;
  VL_TRY(merge_partitions(input));
  const npu_ir_common::Shape placed = output.shape;
  const ProjectionShape& projection = *VL_TRY(placed.as_projection_shape());
  const Merged merged = VL_TRY(merge_partitions(output));
  const std::optional<uint64_t> frame_stride = merged.outer.tag.integer_stride();
  if (!frame_stride) {
    return base::unexpected(
        halo_exchange_error(fmt::format("HaloExchange: the partition axis {} carries no stride", merged.outer.tag)));
  }
  // The unit moved is chosen once both layouts are known to be partitioned as required.
  if (npu_ir_common::is_packed_int4(input.element_type.kind())) {
    return base::unexpected(halo_exchange_error("not implemented: calculate_halo_exchange for i4"));
  }
  // 5- and 9-bit values have no storage unit to move.
  if (input.element_type.kind_info().size_in_bytes == 0) {
    return base::unexpected(halo_exchange_error("internal error: entered unreachable code"));
  }
  const uint64_t unit = input.element_type.size_in_bytes();
  const uint64_t partitions = merged.outer.size;
  const uint64_t frame = VL_TRY(projection.outer_in_slice_axis())->size;
  const std::vector<uint64_t> out_sizes = output.shape.to_sizes();
  const std::vector<uint64_t> in_sizes = input.shape.to_sizes();
  const uint64_t row = out_sizes[1];
  const uint64_t in_row = in_sizes[1];
  if (in_row != row && in_row != 1) {
    return base::unexpected(
        halo_exchange_error(fmt::format("HaloExchange: input rows of {} elements for output rows of {}", in_row, row)));
  }
  if (in_sizes[0] < halo.original_axis_size) {
    return base::unexpected(
        halo_exchange_error(fmt::format("HaloExchange: {} input rows for an axis of {}", in_sizes[0], halo.original_axis_size)));
  }
  const std::span<const uint8_t> from = input.buffer.as_slice();
  output.buffer.make_mut();
  const std::span<uint8_t> to = output.buffer.as_mut_slice();
  if (from.size() < in_sizes[0] * in_row * unit || to.size() < partitions * frame * row * unit) {
    return base::unexpected(halo_exchange_error("HaloExchange: a buffer shorter than its rows"));
  }
  const uint64_t lpad = halo.lowered_slide.lpad;
  // Rows without elements move nothing (and an empty output has no storage to move into).
  for (uint64_t p = 0; row != 0 && p < partitions; ++p) {
    for (uint64_t n = 0; n < frame; ++n) {
      const uint64_t position = p * *frame_stride + n;
      if (position < lpad || position - lpad >= halo.original_axis_size) continue;
      const uint8_t* source = from.data() + (position - lpad) * in_row * unit;
      uint8_t* target = to.data() + (p * frame + n) * row * unit;
      if (in_row == row) {
        std::memcpy(target, source, row * unit);
      } else {
        for (uint64_t k = 0; k < row; ++k) std::memcpy(target + k * unit, source, unit);
      }
    }
  }
  VL_TRY(output.set_shape(merged.unmerge.shape));
  VL_TRY(npu_ir_common::permute_axes(output, merged.unmerge.inverse));
  if (!merged.stored) {
    VL_TRY(output.set_shape(placed));
    return std::move(output).into_buffer();
  }
  VL_TRY(npu_ir_common::copy_region_to(output, dense_rows(output.shape.to_sizes()), laid, *merged.stored));
  return std::move(laid).into_buffer();
}

}  // namespace npu_executor_common
