// The names of the graph IR's operators for headers that only pass them along (references,
// pointers, the parameters and results of declared functions): the kind enumeration, the
// operator, its option, its index and group, and the payload record of every kind. The
// payload names come from the operator table itself, so a new kind is named here as well.
// The definitions: operator.h.
#pragma once

#include <cstdint>

#include "npu-ir/operators/operator_table.h"

namespace npu_ir {

enum class OperatorKind : uint8_t;
class OperatorOption;
struct Operator;
struct OperatorIndex;
struct OperatorGroup;

namespace op {
#define NPU_IR_OPERATOR_DECLARATION_(Kind, ...) struct Kind;
NPU_IR_OPERATORS(NPU_IR_OPERATOR_DECLARATION_)
#undef NPU_IR_OPERATOR_DECLARATION_
}  // namespace op

}  // namespace npu_ir
