// The host executor's calculation of primitive operators on the tensors of a tensor map. Each
// kind it computes has one row in a routing table (primitive_op.cpp): how many inputs it takes
// and the calculation that serves it. The element-wise kinds are served so far: Add, Sub, Mul,
// Div, Max, Min, LessThanOrEqual, Equal, BitAnd and BitOr through the binary drivers
// (binary_drivers.h), Neg as a difference from zero.
//
// Failures are errors: a tensor missing from the map ("no tensor exists for 7"), a count of
// inputs or outputs the kind does not take, a kind without a calculation ("not implemented: "
// and the operator's debug form), and the refusals and failures of the drivers.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

// Each output's index with its new tensor: the output's record carrying the computed data.
using PrimitiveOutputs = std::vector<std::pair<npu_ir_common::TensorIndex, npu_ir_common::TensorLike>>;

base::Result<PrimitiveOutputs, base::Report> calculate_primitive_op(const npu_ir_aten::PrimitiveOperator& op,
                                                                    std::span<const npu_ir_common::TensorIndex> inputs,
                                                                    std::span<const npu_ir_common::TensorIndex> outputs,
                                                                    const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
