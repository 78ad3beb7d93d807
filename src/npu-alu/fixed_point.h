// Integer-only rescaling as the NPU does it: a real multiplier becomes a Q31 multiplier and a
// power-of-two shift once, and every element is rescaled with a saturating rounding doubling
// high multiply (ties toward +infinity) and a rounding right shift (ties away from zero).
#pragma once

#include <cstdint>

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
int32_t saturating_rounding_doubling_high_mul(int32_t a, int32_t multiplier);

// x x multiplier x 2^(shift - 31): a left shift saturates before the high multiply, a right
// shift rounds after it; a right shift of 32 or more stops.
int32_t multiply_by_quantized_multiplier(int32_t x, int32_t multiplier, int8_t shift);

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
