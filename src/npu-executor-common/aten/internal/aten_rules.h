// How each of the 202 ATen-style operator kinds is computed (aten_rules.cpp holds the table,
// one row per kind in kind order).
#pragma once

#include <cstddef>
#include <cstdint>

#include "npu-ir-aten/aten_op.h"

namespace npu_executor_common {

enum class AtenRuleKind : uint8_t {
  // One libtorch operator, by its schema name, on the inputs and the record's fields.
  Schema,
  // As Schema, on operands widened first where their element types and the output's call for
  // it (operand_widening.h): Mm, Bmm, Convolution, SubTensor.
  Widened,
  // The gather of aten_gather.h.
  Gather,
  // A path of its own (aten_entry_kinds.h): Clamp, Copy and Clone.
  OwnPath,
  // A kind without a rule: "not implemented: unimplemented {op:?}".
  Unimplemented,
};

// The outputs of the kinds that take any number of outputs but none (the splits).
inline constexpr uint8_t kSomeOutputs = UINT8_MAX;

struct AtenRule {
  npu_ir_aten::AtenOpKind kind;
  AtenRuleKind rule;
  const char* name = "";
  const char* overload = "";
  uint8_t inputs = 0;
  uint8_t outputs = 0;
};

const AtenRule& aten_rule(npu_ir_aten::AtenOpKind kind);

// A base::Panic "assertion failed: inputs.len() == 2 && outputs.len() == 1" (the forms
// "inputs.is_empty()" and "!outputs.is_empty()" for no inputs and for some outputs) unless the
// counts are the rule's.
void check_aten_arity(const AtenRule& rule, size_t inputs, size_t outputs);

}  // namespace npu_executor_common
