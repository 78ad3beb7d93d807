// The zero point of a contraction operand: none, a constant, or the tensor that holds them.
#pragma once

#include <cstdint>
#include <variant>

#include "base/reflect.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_ir_common {

struct NoZeroPoint {
  friend bool operator==(const NoZeroPoint&, const NoZeroPoint&) = default;
};
VL_RECORD(NoZeroPoint, "None")

struct ConstantZeroPoint {
  int32_t value = 0;
  friend bool operator==(const ConstantZeroPoint&, const ConstantZeroPoint&) = default;
};
VL_TUPLE_RECORD(ConstantZeroPoint, "Constant", value)

struct TensorZeroPoint {
  TensorIndex tensor;
  friend bool operator==(const TensorZeroPoint&, const TensorZeroPoint&) = default;
};
VL_TUPLE_RECORD(TensorZeroPoint, "Tensor", tensor)

struct ZeroPointOperand : std::variant<NoZeroPoint, ConstantZeroPoint, TensorZeroPoint> {
  using variant::variant;
};

}  // namespace npu_ir_common
