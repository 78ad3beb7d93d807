// The element function of the Mul operator on per-tensor quantized 8-bit operands, bound to
// the zero points and scales of the two inputs and the output:
//   out = clamp(round_away(f32((sa x sb) / so) x f32((x - za) x (y - zb))) + zo)
// with the product of the offsets and the offset sum exact in 64 bits (zero points far from
// the stored range must not wrap them), the scaled value saturated to i32 and the sum held
// within the output type, i32 included. One instance for u8 x u8 -> u8, i8 x i8 -> i8, i8 x i8 -> i32.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include "npu-ir-common/element/element_type.h"

namespace npu_executor_common {

// x rounded to the nearest integer, halves away from zero, and converted to i32 with
// saturation (a NaN gives 0): std::round and a saturating cast, written without branches, so
// that loops of it vectorise. Below 2^31 in magnitude the truncation is exact in f32, and so
// is the fraction left over; from 2^31 on, x is held at the f32 below it, 2^31 - 128, and
// given the 127 to the largest i32.
inline int32_t round_half_away_saturating(float x) {
  const float bounded = std::min(std::max(x, -2147483648.0F), 2147483520.0F);
  const float held = x == x ? bounded : 0.0F;
  const auto truncated = static_cast<int32_t>(held);
  const float fraction = held - static_cast<float>(truncated);
  const int32_t rounded = truncated + static_cast<int32_t>(fraction >= 0.5F) - static_cast<int32_t>(fraction <= -0.5F);
  return rounded + 127 * static_cast<int32_t>(x >= 2147483648.0F);
}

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
    const int64_t product = (int64_t{x} - a_zero_point) * (int64_t{y} - b_zero_point);
    const int64_t sum =
        int64_t{round_half_away_saturating(multiplier * static_cast<float>(product))} + output_zero_point;
    return static_cast<Out>(std::clamp<int64_t>(sum, std::numeric_limits<Out>::min(), std::numeric_limits<Out>::max()));
  }
};

// The same values in 32-bit arithmetic, which loops vectorise, for the zero points with which
// every product of offsets fits in 32 bits (all stored zero points do): the product is then
// exact, its conversion to f32 rounds as the 64-bit one does, and the rounded value is held
// within the bounds that keep it plus the output zero point inside the output type, which is
// the 64-bit sum clamped.
template <class In, class Out>
struct NarrowQuantizedMulElement {
  int32_t a_zero_point = 0;
  int32_t b_zero_point = 0;
  int32_t output_zero_point = 0;
  float multiplier = 0.0F;
  int32_t low = 0;
  int32_t high = 0;

  static std::optional<NarrowQuantizedMulElement> of(const QuantizedMulElement<In, Out>& wide) {
    const auto widest_offset = [](int32_t zero_point) {
      return std::max(std::llabs(int64_t{std::numeric_limits<In>::min()} - zero_point),
                      std::llabs(int64_t{std::numeric_limits<In>::max()} - zero_point));
    };
    if (widest_offset(wide.a_zero_point) * widest_offset(wide.b_zero_point) > std::numeric_limits<int32_t>::max()) {
      return std::nullopt;
    }
    // A bound past the 32-bit range on the side away from it holds nothing back there; one past
    // it on the other side (an output zero point so far out that no rounded value lands inside
    // the output type) is left to the 64-bit form.
    const int64_t low = int64_t{std::numeric_limits<Out>::min()} - wide.output_zero_point;
    const int64_t high = int64_t{std::numeric_limits<Out>::max()} - wide.output_zero_point;
    constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (low > kMax || high < kMin) return std::nullopt;
    return NarrowQuantizedMulElement{wide.a_zero_point,
                                     wide.b_zero_point,
                                     wide.output_zero_point,
                                     wide.multiplier,
                                     static_cast<int32_t>(std::max(low, kMin)),
                                     static_cast<int32_t>(std::min(high, kMax))};
  }

  Out operator()(In x, In y) const {
    const int32_t product = (int32_t{x} - a_zero_point) * (int32_t{y} - b_zero_point);
    const int32_t rounded = round_half_away_saturating(multiplier * static_cast<float>(product));
    return static_cast<Out>(std::min(std::max(rounded, low), high) + output_zero_point);
  }
};

using QuantizedMulU8 = QuantizedMulElement<uint8_t, uint8_t>;
using QuantizedMulI8 = QuantizedMulElement<int8_t, int8_t>;
using QuantizedMulI8ToI32 = QuantizedMulElement<int8_t, int32_t>;

}  // namespace npu_executor_common
