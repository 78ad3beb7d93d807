#include "npu-executor-common/primitive/last_mask.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TaggedAxis;

// The partitioning part as one axis: a single axis keeps its tag, any other count becomes one
// untagged axis; its size is the power-of-two padded volume, which the model's sizes may push
// past 64 bits (an error).
base::Result<void, base::Report> fuse_partitioning(npu_ir_common::BufferShape& shape) {
  std::vector<TaggedAxis>& axes = shape.partitioning_shape.inner;
  const uint64_t size = VL_TRY(npu_ir_common::power_of_two_aligned_volume(axes));
  if (axes.size() == 1) {
    axes[0].size = size;
  } else {
    axes = {TaggedAxis{npu_ir_common::NoneTag{}, size}};
  }
  return {};
}

}  // namespace

base::Result<npu_ir_common::TensorLike, base::Report> calculate_low_level_last_mask(npu_ir_common::TensorLike tensor,
                                                                                    const npu_ir_common::PadInfo& pad) {
  npu_ir_common::BufferShape shape = VL_TRY(tensor.shape.to_buffer_shape());
  VL_TRY(fuse_partitioning(shape));
  if (shape.tail_shape.inner.size() != 1) {
    return base::unexpected(base::Report("LowLevelLastMask: exactly one tail axis should exist"));
  }
  for (const npu_ir_common::PadAxisInfo& info : pad.pad_axis_infos) {
    // The elements where the tensor's views keep them: past the fused partitioning, the chip and
    // cluster axes step by their power-of-two padded sizes.
    npu_ir_common::StridedShape region = VL_TRY(npu_ir_common::stored_layout(shape));
    region.slice_axis(size_t{0}, info.slices_to_pad.start, info.slices_to_pad.end);
    region.slice_axis(region.axes.size() - 1, info.offset, info.offset + info.size);
    VL_TRY(npu_ir_common::fill_with_pad_value(tensor, std::move(region), pad.pad_value));
  }
  return tensor;
}

}  // namespace npu_executor_common
