// The position of an axis in a tensor's shape: stored as a plain integer from 0 to 255,
// displayed as that number ("3") and rendered as "AxisIndex(3)".
#pragma once

#include <fmt/core.h>

#include <compare>
#include <cstddef>
#include <cstdint>

#include "base/reflect.h"

namespace npu_ir_common {

struct AxisIndex {
  uint8_t value = 0;

  friend constexpr auto operator<=>(const AxisIndex&, const AxisIndex&) = default;
  friend fmt::appender format_display(fmt::appender out, const AxisIndex& index);
};
VL_TUPLE_RECORD(AxisIndex, "AxisIndex", value)

// One-byte axis numbers name the positions 0 to 255: whether a position has a number, and
// whether a count of axes all have one. A record addressed by AxisIndex refuses what does not.
inline constexpr std::size_t kAxisNumbers = std::size_t{UINT8_MAX} + 1;
constexpr bool is_axis_number(uint64_t position) { return position < kAxisNumbers; }
constexpr bool fits_axis_numbers(std::size_t count) { return count <= kAxisNumbers; }

}  // namespace npu_ir_common
