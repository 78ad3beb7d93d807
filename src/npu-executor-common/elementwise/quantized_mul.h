// The element function of the Mul operator on per-tensor quantized 8-bit operands, bound to
// the zero points and scales of the two inputs and the output:
//   out = clamp(round_away(f32((sa x sb) / so) x f32((x - za) x (y - zb))) + zo)
// with the product of the offsets wrapping in 32 bits, the scaled value saturated to i32 and
// the offset sum wrapping. One instance for u8 x u8 -> u8, i8 x i8 -> i8, i8 x i8 -> i32.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/arith.h"
#include "npu-ir-common/element_type.h"

namespace npu_executor_common {

template <class In, class Out>
struct QuantizedMulElement {
  int32_t a_zero_point = 0;
  int32_t b_zero_point = 0;
  int32_t output_zero_point = 0;
  float multiplier = 0.0F;  // (b scale x a scale) / output scale, rounded to f32

  // Reads the per-tensor zero points and scales (a quantized type with several parameters
  // stops, as its per-tensor query does).
  static QuantizedMulElement bound_to(const npu_ir_common::ElementType& a, const npu_ir_common::ElementType& b,
                                      const npu_ir_common::ElementType& output) {
    const auto [za, sa] = a.zero_point_and_scale();
    const auto [zb, sb] = b.zero_point_and_scale();
    const auto [zo, so] = output.zero_point_and_scale();
    return {za, zb, zo, static_cast<float>((sb * sa) / so)};
  }

  Out operator()(In x, In y) const {
    const int32_t product =
        base::wrapping_mul(base::wrapping_sub(int32_t{x}, a_zero_point), base::wrapping_sub(int32_t{y}, b_zero_point));
    const float scaled = std::round(multiplier * static_cast<float>(product));
    const int32_t sum = base::wrapping_add(base::saturating_cast<int32_t>(scaled), output_zero_point);
    if constexpr (std::is_same_v<Out, int32_t>) {
      return sum;
    } else {
      return static_cast<Out>(
          std::clamp<int32_t>(sum, std::numeric_limits<Out>::min(), std::numeric_limits<Out>::max()));
    }
  }
};

using QuantizedMulU8 = QuantizedMulElement<uint8_t, uint8_t>;
using QuantizedMulI8 = QuantizedMulElement<int8_t, int8_t>;
using QuantizedMulI8ToI32 = QuantizedMulElement<int8_t, int32_t>;

}  // namespace npu_executor_common
