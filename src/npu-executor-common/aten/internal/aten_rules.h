// How each of the 202 ATen-style operator kinds is computed (aten_rules.cpp holds the table,
// one row per kind in kind order).
#pragma once

#include <cstdint>

#include "npu-ir-aten/aten_op.h"

namespace npu_executor_common {

enum class AtenRuleKind : uint8_t {
  // One libtorch operator, by its schema name, on the inputs and the record's fields.
  Schema,
  // The gather of aten_gather.h.
  Gather,
  // A path of its own (aten_entry_kinds.h): Clamp, Copy and Clone.
  OwnPath,
  // A kind without a rule: "not implemented: unimplemented {op:?}".
  Unimplemented,
  // A kind the host does not compute yet: "not implemented: Aten".
  NotComputedYet,
};

struct AtenRule {
  npu_ir_aten::AtenOpKind kind;
  AtenRuleKind rule;
  const char* name = "";
  const char* overload = "";
  uint8_t inputs = 0;
  uint8_t outputs = 0;
};

const AtenRule& aten_rule(npu_ir_aten::AtenOpKind kind);

}  // namespace npu_executor_common
