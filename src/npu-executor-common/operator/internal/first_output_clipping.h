// The clipping of the convolution kinds, applied by the driver after their kernel: the first
// output's values are brought into [min, max] by requantization to the output's own element
// type and bound to the map's record of that output; any further outputs are dropped. No
// output at all is "cannot retrieve first output".
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/operator/output_pairs.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_ir {
struct Clipping;
}  // namespace npu_ir

namespace npu_executor_common {

base::Result<OutputPairs, base::Report> clip_first_output(const npu_ir::Clipping& clipping, OutputPairs pairs,
                                                          const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
