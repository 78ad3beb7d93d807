// The payload records of the graph IR's operators, one per kind of the operator table
// (operator_table.h) with the kind's fields in table order: op::Concatenation { inputs,
// output, axis }. With them everything an operator is: the kinds, OperatorOption, Operator and
// the operator group (operator_record.h, which holds them without the payloads' definitions)
// and the graphs the payloads hold. Field kinds: field_kinds.h.
#pragma once

#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-aten/payload_table.h"
#include "npu-ir/operators/field_kinds.h"
#include "npu-ir/operators/operator_record.h"  // IWYU pragma: export
#include "npu-ir/operators/operator_table.h"

namespace npu_ir {

namespace op {
using namespace field;
#define NPU_IR_OPERATOR_RECORD_(Kind, form, ...) NPU_IR_ATEN_PAYLOAD_RECORD(Kind, __VA_ARGS__)
NPU_IR_OPERATORS(NPU_IR_OPERATOR_RECORD_)
#undef NPU_IR_OPERATOR_RECORD_
}  // namespace op

// The inputs of a repeat: its `inputs` cut into chunks of as many tensors as the inner graph
// reads, each followed by the valid-length tensor of its repetition's sparsity when there is
// one; a trailing partial chunk is left out. Errors: an inner graph without inputs ("chunk
// size must be non-zero"), fewer or more chunks than sparsities.
base::Result<std::vector<TensorIndex>, base::Report> repeat_inputs(const op::Repeat& repeat);

}  // namespace npu_ir

// The graphs the payloads hold, complete for every user of the operators.
#include "npu-ir/graph/graph.h"  // IWYU pragma: export
