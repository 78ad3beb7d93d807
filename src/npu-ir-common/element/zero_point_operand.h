// The zero point of a contraction operand: none, a constant, or the tensor that holds them.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_ir_common {

struct TensorLikeMap;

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

  // No value, the constant, or the first element of the tensor's data read by its element type
  // (tensor_map.cpp). A missing tensor, one without data and one of a kind that holds no
  // integers (floats, Bool, DoubleInt4) are errors, as is a value beyond 32 bits.
  base::Result<std::optional<int32_t>, base::Report> resolve(const TensorLikeMap& tensors) const;
};

}  // namespace npu_ir_common
