// Integer-only rescaling as the NPU does it: a real multiplier becomes a Q31 multiplier and a
// power-of-two shift once, and every element is rescaled with a saturating rounding doubling
// high multiply (ties toward +infinity) and a rounding right shift (ties away from zero).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"

namespace npu_alu {

// Stands for multiplier x 2^(shift - 31); the multiplier is 0 or of magnitude 2^30 to 2^31.
struct QuantizedMultiplier {
  int32_t multiplier = 0;
  int8_t shift = 0;
  friend bool operator==(const QuantizedMultiplier&, const QuantizedMultiplier&) = default;
};
VL_RECORD(QuantizedMultiplier, "QuantizedMultiplier", multiplier, shift)

// real = m x 2^e with 0.5 <= |m| < 1, multiplier = round(m x 2^31); reals below 2^-32 in
// magnitude, 0 and NaN give (0, 0); an infinite real or one of 2^127 or more stops.
QuantizedMultiplier quantize_multiplier(double real);

// round(a x multiplier / 2^31) with ties toward +infinity; (MIN, MIN) gives MAX.
inline int32_t saturating_rounding_doubling_high_mul(int32_t a, int32_t multiplier) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  if (a == kMin && multiplier == kMin) return std::numeric_limits<int32_t>::max();
  const int64_t product = static_cast<int64_t>(a) * multiplier;
  const int64_t nudge = product >= 0 ? int64_t{1} << 30 : 1 - (int64_t{1} << 30);
  return static_cast<int32_t>((product + nudge) / (int64_t{1} << 31));
}

namespace fixed_point_detail {

[[noreturn]] void panic_right_shift(int exponent);

// x x 2^shift, saturated to the i32 range.
inline int32_t saturating_shift_left(int32_t x, int shift) {
  if (x == 0) return 0;
  if (shift >= 32) return x < 0 ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(x) * (int64_t{1} << shift),
                                                  std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// x / 2^exponent rounded to nearest, ties away from zero.
inline int32_t rounding_divide_by_power_of_two(int32_t x, int exponent) {
  if (exponent >= 32) panic_right_shift(exponent);
  const int64_t mask = (int64_t{1} << exponent) - 1;
  const int64_t remainder = x & mask;
  const int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return static_cast<int32_t>((x >> exponent) + (remainder > threshold ? 1 : 0));
}

}  // namespace fixed_point_detail

// x x multiplier x 2^(shift - 31): a left shift saturates before the high multiply, a right
// shift rounds after it; a right shift of 32 or more stops. Inline, for the element loops.
inline int32_t multiply_by_quantized_multiplier(int32_t x, int32_t multiplier, int8_t shift) {
  const int left = shift > 0 ? shift : 0;
  const int right = shift < 0 ? -shift : 0;
  const int32_t high =
      saturating_rounding_doubling_high_mul(fixed_point_detail::saturating_shift_left(x, left), multiplier);
  return fixed_point_detail::rounding_divide_by_power_of_two(high, right);
}

// The largest left shift that keeps x representable.
uint8_t redundant_sign_bits(int32_t x);

struct FixedPointReciprocal {
  int32_t reciprocal = 0;
  int32_t extra_bits = 0;
  friend bool operator==(const FixedPointReciprocal&, const FixedPointReciprocal&) = default;
};
VL_RECORD(FixedPointReciprocal, "FixedPointReciprocal", reciprocal, extra_bits)

// reciprocal / 2^31 approximates 2^(31 - clz(|x|)) / x (three Newton-Raphson steps), with
// extra_bits = integer_digits - clz(|x|); x = 0 is the error "x should be nonzero".
base::Result<FixedPointReciprocal, base::Report> fixed_point_reciprocal(int32_t x, int32_t integer_digits);

}  // namespace npu_alu
