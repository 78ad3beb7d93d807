/*
 * Runs the stages of one contraction on copies of the looked-up tensors, passing the input through
 * padding, contraction and epilogue. The first failing stage ends the run with its error.
 */
#include "npu-executor-common/tu_contraction/tu_contraction.h"

#include <vector>

#include "npu-executor-common/tu_contraction/contraction.h"
#include "npu-executor-common/tu_contraction/epilogue.h"
#include "npu-executor-common/tu_contraction/sliding_axes.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

using npu_ir_common::TensorLike;

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_tu_contraction(
    const npu_ir::op::LowLevelTuContraction& p, const npu_ir_common::TensorLikeMap& tensors) {
  // Copied as mutable, because the sliding preparation rewrites its shape and data; the filter
  // stays const.
  TensorLike input = *VL_TRY(tensors.get(p.input));
  const TensorLike filter = *VL_TRY(tensors.get(p.filter));
  std::vector<TensorLike> vrfs;
  for (const npu_ir_common::TensorIndex index : p.vrfs) vrfs.push_back(*VL_TRY(tensors.get(index)));
  const TensorLike output = *VL_TRY(tensors.get(p.output));

  // Padding must not win the reduction: under a maximum that takes the kind's minimum, where a
  // zero would beat negative values.
  const bool maximum = p.reduce_mode == npu_ir::tensor_kernel::ReduceKind::Max;
  const npu_ir_common::PadValue pad =
      maximum ? npu_ir_common::PadValue(npu_ir_common::PadMin{}) : npu_ir_common::PadValue(npu_ir_common::PadZero{});
  VL_TRY(allocate_sliding_axes(input, p.inner, p.tail_padding, pad, p.slidings));
  const ContractionZeroPoints zero_points{VL_TRY(p.input_zero_point.resolve(tensors)),
                                          VL_TRY(p.filter_zero_point.resolve(tensors))};
  // The output tensor goes to both this stage and the epilogue, so it is not moved here.
  TensorLike result =
      VL_TRY(calculate_tu_contraction(std::move(input), filter, output, p.inner, zero_points, p.reduce_mode));
  TensorLike written = VL_TRY(apply_contraction_vector_ops(std::move(result), std::move(vrfs), output, p.vector_ops));
  return std::move(written).into_buffer();
}

}  // namespace npu_executor_common
