// The index of a tensor in a tensor map: displayed as the bare number ("7"), rendered as
// "TensorIndex(7)".
#pragma once

#include <fmt/core.h>

#include <compare>
#include <cstdint>

#include "base/reflect.h"

namespace npu_ir_common {

struct TensorIndex {
  uint64_t value = 0;
  friend auto operator<=>(const TensorIndex&, const TensorIndex&) = default;
  friend fmt::appender format_display(fmt::appender out, const TensorIndex& index);
};
VL_TUPLE_RECORD(TensorIndex, "TensorIndex", value)

}  // namespace npu_ir_common
