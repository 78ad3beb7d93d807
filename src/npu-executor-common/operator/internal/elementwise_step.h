// An element-wise binary operator (a primitive Add, Sub, Mul, Div, Max or Min of two inputs)
// with its kernel and its records resolved once in one tensor map, for a plan that runs the
// operator on that map many times: no lookup by index per run. The step computes what the
// operator driver (operator_calculate.h: calculate_into_tensor_map) computes for it, under the
// same span and with the same log lines, without the records and lists the driver builds.
#pragma once

#include <optional>

#include "npu-executor-common/elementwise/binary_drivers.h"
#include "npu-executor-common/elementwise/binary_op.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

// A record missing from the map is null: the step then falls to the general path.
struct ElementwiseStep {
  BinaryOp kernel;
  const npu_ir::OperatorOption* option;
  const npu_ir_common::TensorLike* lhs;
  const npu_ir_common::TensorLike* rhs;
  npu_ir_common::TensorLike* out;
  // The driver's decision from the records' shapes and element types when they were resolved
  // (binary_drivers.h: plan_dense_binary), for runs that leave those as they are.
  std::optional<PlannedBinary> dense;
};

// The operator's kernel and its records in `tensors` (which must keep them in place while the
// step is used); none for another operator.
std::optional<ElementwiseStep> resolve_elementwise_step(const npu_ir::Operator& op,
                                                        npu_ir_common::TensorLikeMap& tensors);
// The operator calculated on the map it was resolved in: the output's record keeps its
// description and takes the result. False, the map unchanged, for whatever the driver handles
// otherwise or reports: a tensor missing, an operand without data, an output breaking the
// per-tensor rule, a kernel's refusal. `as_resolved`: the three records have the shapes and
// element types they had when the step was resolved, so its dense decision holds.
bool calculate_elementwise_step(const ElementwiseStep& step, bool as_resolved);

}  // namespace npu_executor_common
