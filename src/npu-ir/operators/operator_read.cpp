/*
 * Reads an operator option from JSON through the shared rule-driven reader, with operator.h
 * supplying the payload definitions.
 */
#include "base/json_read.h"
#include "npu-ir/operators/operator.h"

namespace npu_ir {

base::Result<OperatorOption, base::json::ReadError> read_json(const base::json::Value& value,
                                                              base::json::Tag<OperatorOption>) {
  return base::json::read_by_rules<OperatorOption>(value);
}

}  // namespace npu_ir
