// The index of a tensor in a tensor map.
#pragma once

#include <compare>
#include <cstdint>

#include "base/reflect.h"

namespace npu_ir_common {

struct TensorIndex {
  uint64_t value = 0;
  friend auto operator<=>(const TensorIndex&, const TensorIndex&) = default;
};
VL_TUPLE_RECORD(TensorIndex, "TensorIndex", value)

}  // namespace npu_ir_common
