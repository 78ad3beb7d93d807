/*
 * Reads a PrimitiveOperator from JSON by handing the value to the generic rule-based reader and
 * returning its result or error unchanged.
 */
#include "npu-ir-aten/primitive_op.h"

#include "base/json_read.h"

namespace npu_ir_aten {

base::Result<PrimitiveOperator, base::json::ReadError> read_json(const base::json::Value& value,
                                                                 base::json::Tag<PrimitiveOperator>) {
  return base::json::read_by_rules<PrimitiveOperator>(value);
}

}  // namespace npu_ir_aten
