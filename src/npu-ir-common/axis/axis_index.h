// The position of an axis in a tensor's shape: stored as a plain integer from 0 to 255,
// displayed as that number ("3") and rendered as "AxisIndex(3)".
#pragma once

#include <fmt/core.h>

#include <compare>
#include <cstdint>

#include "base/reflect.h"

namespace npu_ir_common {

struct AxisIndex {
  uint8_t value = 0;

  friend constexpr auto operator<=>(const AxisIndex&, const AxisIndex&) = default;
  friend fmt::appender format_display(fmt::appender out, const AxisIndex& index);
};
VL_TUPLE_RECORD(AxisIndex, "AxisIndex", value)

}  // namespace npu_ir_common
