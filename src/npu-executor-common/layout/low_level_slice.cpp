// LowLevelSlice: in every cluster block of the buffer layout, a window of one axis starting at
// that cluster's own offset.
#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/panic.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::IrBuffer;
using npu_ir_common::StridedShape;
using npu_ir_common::TensorLike;

// One cluster block's partitioning, in-slice and tail axes, counted from the block's start.
struct ClusterLayout {
  StridedShape block;
  int64_t volume;  // elements between two blocks
};

base::Result<ClusterLayout, base::Report> cluster_layout(const npu_ir_common::Shape& shape) {
  const BufferShape buffer = VL_TRY(shape.to_buffer_shape());
  const uint64_t volume = VL_TRY(buffer.volume_per_cluster());
  npu_ir_common::StridedAxes axes = VL_TRY(buffer.to_cluster_strided_shape());
  return ClusterLayout{StridedShape{std::move(axes.axes), 0}, static_cast<int64_t>(volume)};
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_low_level_slice(const npu_ir::op::LowLevelSlice& slice,
                                                               const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(slice.input));
  const TensorLike* output = VL_TRY(tensors.get(slice.output));
  const uint64_t window = output->shape.index(slice.axis);
  TensorLike result(output->shape, input->element_type);
  VL_TRY(result.allocate_buffer());
  const ClusterLayout from = VL_TRY(cluster_layout(input->shape));
  const ClusterLayout to = VL_TRY(cluster_layout(result.shape));
  const std::size_t outer = output->shape.partitioning_outermost_index();
  if (slice.axis.value < outer) {
    return base::unexpected(base::Report(
        fmt::format("LowLevelSlice axis {} is a chip or cluster axis (the first {} axes)", slice.axis.value, outer)));
  }
  // Packed 4-bit data moves a value a byte, and is packed once at the end.
  const bool packed = npu_ir_common::is_packed_int4(input->element_type.kind());
  const TensorLike source = TensorLike(*input).into_int4_decoded();
  result = std::move(result).into_int4_decoded();
  int64_t cluster = 0;
  for (const uint64_t offset : slice.offsets_per_cluster) {
    StridedShape window_in = from.block;
    window_in.offset = cluster * from.volume;
    // A window leaving the axis stops with "cannot slice {} by {}..{}".
    window_in.slice_axis(std::size_t{slice.axis.value} - outer, offset, offset + window);
    StridedShape window_out = to.block;
    window_out.offset = cluster * to.volume;
    VL_TRY(npu_ir_common::copy_region_to(source, std::move(window_in), result, std::move(window_out)));
    ++cluster;
  }
  if (packed) result = std::move(result).into_int4();
  return std::move(result).into_buffer();
}

}  // namespace npu_executor_common
