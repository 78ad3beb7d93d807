// The position of an axis in a tensor's shape.
#pragma once

#include <compare>
#include <cstdint>

#include "base/reflect.h"

namespace npu_ir_common {

struct AxisIndex {
  uint8_t value = 0;

  friend constexpr auto operator<=>(const AxisIndex&, const AxisIndex&) = default;
};
VL_TUPLE_RECORD(AxisIndex, "AxisIndex", value)

}  // namespace npu_ir_common
