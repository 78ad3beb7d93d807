/*
 * Looks up masked operands by a linear search in stored order and gives null for a source without
 * one.
 */
#include "npu-ir/ve_pass/pass_records.h"

#include "base/out_of_line_define.h"

namespace npu_ir {

VL_OUT_OF_LINE_DEFINE(VePass)
VL_OUT_OF_LINE_DEFINE(VeMultiPass)

const npu_ir_common::TaggedShape* VeMultiPass::mask_operand(const ValueSource& source) const {
  for (const auto& [masked, shape] : mask_operands)
    if (masked == source) return &shape;
  return nullptr;
}

}  // namespace npu_ir
