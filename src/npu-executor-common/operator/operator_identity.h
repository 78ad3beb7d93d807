// Whether an operator would only hand its first input's data on unchanged to its first
// output, from its fields and the layouts of the tensors it names (never their data). The
// driver then passes the input's record on instead of computing. Errors: the lookup of a
// tensor the rule compares ("no tensor exists for {}", the input before the output), and a
// rule that needs the first entry of an empty list of the operator ("Aten has no outputs",
// "TacticKernel has no reads").
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<bool, base::Report> is_identity(const npu_ir::OperatorOption& option,
                                             const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
