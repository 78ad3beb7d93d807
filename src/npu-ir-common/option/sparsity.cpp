#include "npu-ir-common/option/sparsity.h"

#include "base/field_equality.h"

namespace npu_ir_common {

VL_FIELDS_EQUALITY(SparseRatio)

}  // namespace npu_ir_common
