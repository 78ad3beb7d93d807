// The operators of the binary element-wise kernels. Each enumerator is named like the
// primitive operator kind it computes, so that its name is that operator's debug form.
#pragma once

#include <cstdint>

#include "base/reflect.h"

namespace npu_executor_common {

VL_ENUM_CLASS(BinaryOp, uint8_t, Add, Sub, Mul, Div, Max, Min, BitAnd, BitOr, LessThanOrEqual, Equal)

}  // namespace npu_executor_common
