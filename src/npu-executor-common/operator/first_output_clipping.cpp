/*
 * Runs after a convolution's kernel: the front pair supplies the values, and the tensor map
 * supplies the record in which they are returned.
 */
#include "npu-executor-common/operator/internal/first_output_clipping.h"

#include "npu-executor-common/primitive/requantize.h"
#include "npu-ir/operators/operator_values.h"

namespace npu_executor_common {

base::Result<OutputPairs, base::Report> clip_first_output(const npu_ir::Clipping& clipping, OutputPairs pairs,
                                                          const npu_ir_common::TensorLikeMap& tensors) {
  if (pairs.empty()) return base::unexpected(base::Report("cannot retrieve first output"));
  const auto& [index, tensor] = pairs.front();
  // The same tensor is passed as source and as target description, so only its values can change.
  npu_ir_common::IrBuffer clipped = VL_TRY(requantize(tensor, tensor, clipping.min, clipping.max));
  return OutputPairs{{index, VL_TRY(tensors.get_owned(index, std::move(clipped)))}};
}

}  // namespace npu_executor_common
