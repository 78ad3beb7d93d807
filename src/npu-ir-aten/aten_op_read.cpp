/*
 * Instantiates the generic rule-based JSON reader for AtenOp, returning its result or error
 * unchanged.
 */
#include "npu-ir-aten/aten_op.h"

#include "base/json_read.h"

namespace npu_ir_aten {

base::Result<AtenOp, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<AtenOp>) {
  return base::json::read_by_rules<AtenOp>(value);
}

}  // namespace npu_ir_aten
