/*
 * Prepares the integer constants for fixed-point rescaling: a real factor becomes a Q31 multiplier
 * and shift, and an integer divisor becomes a Q31 reciprocal. Only quantize_multiplier uses
 * floating point; the reciprocal is refined with the header's high multiply.
 */
#include "npu-alu/fixed_point.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/arith.h"
#include "base/panic.h"

namespace npu_alu {

namespace {

constexpr int64_t kQ31One = int64_t{1} << 31;
constexpr int32_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kI32Max = std::numeric_limits<int32_t>::max();

}  // namespace

namespace fixed_point_detail {

void panic_right_shift(int exponent) {
  base::panic(fmt::format("exponent({}) should be less than bit_len({})", exponent, 32));
}

}  // namespace fixed_point_detail

// For example, 3.0 splits into 0.75 x 2^2 and gives (1610612736, 2).
QuantizedMultiplier quantize_multiplier(double real) {
  if (real == 0.0 || std::isnan(real)) return {};
  int exponent = 0;
  const double fraction = std::frexp(real, &exponent);
  int64_t q = base::saturating_cast<int64_t>(std::round(fraction * static_cast<double>(kQ31One)));
  if (q > kQ31One) base::panic_assertion_failed("q <= (1 << 31)");
  // A fraction just below 1 can round up to 2^31, one past int32_t; halving it and raising the
  // exponent keeps the value.
  if (q == kQ31One) {
    q = kQ31One / 2;
    ++exponent;
  }
  // Tested after the carry above, which can lift an exponent of -32 to -31. Anything lower would
  // need a right shift that the rescaling refuses.
  if (exponent < -31) return {};
  if (exponent > std::numeric_limits<int8_t>::max()) base::panic_unwrap_err("TryFromIntError(())");
  return {static_cast<int32_t>(q), static_cast<int8_t>(exponent)};
}

uint8_t redundant_sign_bits(int32_t x) {
  if (x >= 0) return static_cast<uint8_t>(std::countl_zero(static_cast<uint32_t>(x)) - 1);
  if (x == kI32Min) return 0;
  const auto magnitude = static_cast<uint32_t>(-static_cast<int64_t>(x));
  // Negative values reach one power of two further than positive ones: -4 gives clz(7) = 29, while
  // 4 gives 28.
  return static_cast<uint8_t>(std::countl_zero(2 * magnitude - 1));
}

base::Result<FixedPointReciprocal, base::Report> fixed_point_reciprocal(int32_t x, int32_t integer_digits) {
  if (x == 0) return base::unexpected(base::Report("x should be nonzero"));
  const auto magnitude = static_cast<uint32_t>(x < 0 ? -static_cast<int64_t>(x) : x);
  const int leading_zeros = std::countl_zero(magnitude);
  // The fraction of the normalised |x| = 1 + s / 2^31.
  const auto s = static_cast<int32_t>((magnitude << leading_zeros) - (uint32_t{1} << 31));
  // Halving puts the divisor d in [0.5, 1) as Q31, the range the starting estimate is meant for.
  const auto half = static_cast<int32_t>((static_cast<int64_t>(s) + kQ31One) / 2);
  // 48/17 and -32/17 with two integer bits (2^29 stands for 1.0).
  int32_t r = base::wrapping_add(1515870810, saturating_rounding_doubling_high_mul(half, -1010580540));
  constexpr int32_t kOne = 1 << 29;
  // Each round computes r + r x (1 - d x r). The product v of two Q29 values has 27 fraction bits,
  // hence the saturating multiplication by 4.
  for (int step = 0; step < 3; ++step) {
    const int32_t t = saturating_rounding_doubling_high_mul(half, r);
    const int32_t u = base::wrapping_sub(kOne, t);
    const int32_t v = saturating_rounding_doubling_high_mul(r, u);
    const int32_t times_four = v >= kOne ? kI32Max : v <= -kOne ? kI32Min : v * 4;
    r = base::wrapping_add(r, times_four);
  }
  // Doubling r yields 1 / (2d) in Q31: for x = 3, d is 0.75 and the result is about 2/3. Powers of
  // two approach 1.0, which Q31 cannot hold, hence the clamp.
  const int32_t reciprocal = r >= (1 << 30) ? kI32Max : r <= -(1 << 30) ? kI32Min : r * 2;
  return FixedPointReciprocal{x > 0 ? reciprocal : base::wrapping_neg(reciprocal), integer_digits - leading_zeros};
}

}  // namespace npu_alu
