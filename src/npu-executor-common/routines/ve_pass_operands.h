// The operands of the passes of a low-level vector-engine pass operator, named by their
// sources. External n is the operator's n-th input and Internal k the result of pass k in the
// result table of the operand's role; a source with a masked copy resolves to that copy. The
// right-hand operands are then checked against the list they come from: a VRF operand that
// lives in SRAM is entered into the working table as a VRF tensor of its evaluation type under
// a fresh index, a VRF operand in VRF and a scalar-register-SRAM operand in SRAM are used as
// they are, and any other placement is "Other types of rhs is not considered.".
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/internal/tensor_lookups.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/operators/value_source.h"

namespace npu_executor_common {

// The right-hand operand list of a pass an operand comes from.
VL_ENUM_CLASS(RhsList, uint8_t, Vrf, ScalarRegSram)

// Pass number -> the working-table index of that pass's result.
using PassResults = std::unordered_map<uint64_t, npu_ir_common::TensorIndex>;
// Operand source -> the working-table index of its masked copy.
using MaskedOperands = std::vector<std::pair<npu_ir::ValueSource, npu_ir_common::TensorIndex>>;
// Converts a tensor in place into the element type the passes compute in.
using EvaluationConversion = base::FunctionRef<void(npu_ir_common::TensorLike&)>;

// The working-table index a source names. An Internal number without a result is "no element
// exists for {}"; an External number beyond the inputs is an error too.
base::Result<npu_ir_common::TensorIndex, base::Report> resolve_pass_operand(const npu_ir::ValueSource& source,
                                                                            TensorIndices inputs,
                                                                            const PassResults& results,
                                                                            const MaskedOperands& masked);

// Enters the tensor under one more than the largest index of the table (0 in an empty one).
base::Result<npu_ir_common::TensorIndex, base::Report> insert_fresh_tensor(TensorTable& work,
                                                                           npu_ir_common::TensorLike tensor);

// The index to use for the tensor under `index` as an operand of the list.
base::Result<npu_ir_common::TensorIndex, base::Report> ve_pass_rhs_operand(TensorTable& work,
                                                                           npu_ir_common::TensorIndex index,
                                                                           RhsList list,
                                                                           EvaluationConversion to_evaluation_type);

// One index per source, in order: each resolved with the operand-result table and checked
// against the list. The first error ends the list; tensors entered before it stay in the table.
base::Result<std::vector<npu_ir_common::TensorIndex>, base::Report> resolve_ve_pass_operands(
    std::span<const npu_ir::ValueSource> sources, RhsList list, TensorIndices inputs,
    const PassResults& operand_results, const MaskedOperands& masked, TensorTable& work,
    EvaluationConversion to_evaluation_type);

}  // namespace npu_executor_common
