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

int32_t saturate_i32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, kI32Min, kI32Max));
}

// x x 2^shift, saturated to the i32 range.
int32_t saturating_shift_left(int32_t x, int shift) {
  if (x == 0) return 0;
  if (shift >= 32) return x < 0 ? kI32Min : kI32Max;
  return saturate_i32(static_cast<int64_t>(x) * (int64_t{1} << shift));
}

// x / 2^exponent rounded to nearest, ties away from zero.
int32_t rounding_divide_by_power_of_two(int32_t x, int exponent) {
  if (exponent >= 32) base::panic(fmt::format("exponent({}) should be less than bit_len({})", exponent, 32));
  const int64_t mask = (int64_t{1} << exponent) - 1;
  const int64_t remainder = x & mask;
  const int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return static_cast<int32_t>((x >> exponent) + (remainder > threshold ? 1 : 0));
}

}  // namespace

QuantizedMultiplier quantize_multiplier(double real) {
  if (real == 0.0 || std::isnan(real)) return {};
  int exponent = 0;
  const double fraction = std::frexp(real, &exponent);
  int64_t q = base::saturating_cast<int64_t>(std::round(fraction * static_cast<double>(kQ31One)));
  if (q > kQ31One) base::panic_assertion_failed("q <= (1 << 31)");
  if (q == kQ31One) {
    q = kQ31One / 2;
    ++exponent;
  }
  if (exponent < -31) return {};
  if (exponent > std::numeric_limits<int8_t>::max()) base::panic_unwrap_err("TryFromIntError(())");
  return {static_cast<int32_t>(q), static_cast<int8_t>(exponent)};
}

int32_t saturating_rounding_doubling_high_mul(int32_t a, int32_t multiplier) {
  if (a == kI32Min && multiplier == kI32Min) return kI32Max;
  const int64_t product = static_cast<int64_t>(a) * multiplier;
  const int64_t nudge = product >= 0 ? int64_t{1} << 30 : 1 - (int64_t{1} << 30);
  return static_cast<int32_t>((product + nudge) / kQ31One);
}

int32_t multiply_by_quantized_multiplier(int32_t x, int32_t multiplier, int8_t shift) {
  const int left = shift > 0 ? shift : 0;
  const int right = shift < 0 ? -shift : 0;
  const int32_t high = saturating_rounding_doubling_high_mul(saturating_shift_left(x, left), multiplier);
  return rounding_divide_by_power_of_two(high, right);
}

uint8_t redundant_sign_bits(int32_t x) {
  if (x >= 0) return static_cast<uint8_t>(std::countl_zero(static_cast<uint32_t>(x)) - 1);
  if (x == kI32Min) return 0;
  const auto magnitude = static_cast<uint32_t>(-static_cast<int64_t>(x));
  return static_cast<uint8_t>(std::countl_zero(2 * magnitude - 1));
}

base::Result<FixedPointReciprocal, base::Report> fixed_point_reciprocal(int32_t x, int32_t integer_digits) {
  if (x == 0) return base::unexpected(base::Report("x should be nonzero"));
  const auto magnitude = static_cast<uint32_t>(x < 0 ? -static_cast<int64_t>(x) : x);
  const int leading_zeros = std::countl_zero(magnitude);
  // The fraction of the normalised |x| = 1 + s / 2^31.
  const auto s = static_cast<int32_t>((magnitude << leading_zeros) - (uint32_t{1} << 31));
  const auto half = static_cast<int32_t>((static_cast<int64_t>(s) + kQ31One) / 2);
  // 48/17 and -32/17 with two integer bits (2^29 stands for 1.0).
  int32_t r = base::wrapping_add(1515870810, saturating_rounding_doubling_high_mul(half, -1010580540));
  constexpr int32_t kOne = 1 << 29;
  for (int step = 0; step < 3; ++step) {
    const int32_t t = saturating_rounding_doubling_high_mul(half, r);
    const int32_t u = base::wrapping_sub(kOne, t);
    const int32_t v = saturating_rounding_doubling_high_mul(r, u);
    const int32_t times_four = v >= kOne ? kI32Max : v <= -kOne ? kI32Min : v * 4;
    r = base::wrapping_add(r, times_four);
  }
  const int32_t reciprocal = r >= (1 << 30) ? kI32Max : r <= -(1 << 30) ? kI32Min : r * 2;
  return FixedPointReciprocal{x > 0 ? reciprocal : base::wrapping_neg(reciprocal), integer_digits - leading_zeros};
}

}  // namespace npu_alu
