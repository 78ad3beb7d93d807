#include "npu-ir/vector_program/vector_ops.h"

#include "base/field_equality.h"

namespace npu_ir::vector_operand {

VL_FIELDS_EQUALITY(ConstFloat)

}  // namespace npu_ir::vector_operand
