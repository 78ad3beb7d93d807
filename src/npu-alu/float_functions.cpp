/*
 * Stateless scalar kernels that settle NaN, signed zero and overflow explicitly where the plain
 * formula would not; the two fixed-point conversions share one width check.
 */
#include "npu-alu/float_functions.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/panic.h"

namespace npu_alu {

namespace {

void check_integer_width(uint32_t integer_width) {
  if (integer_width >= 32) base::panic_assertion_failed("integer_width < 32");
}

}  // namespace

double sigmoid(double x) {
  // For very negative x the exponential overflows to infinity and the quotient is 0, so only a NaN
  // x reaches the sign test.
  const double result = 1.0 / (std::exp(-x) + 1.0);
  if (std::isnan(result)) return std::signbit(x) ? -1.0 : 1.0;
  return result;
}

double tanh(double x) {
  // Each branch keeps the exponent at or below zero, so e stays within [0, 1] and large inputs
  // never form inf / inf; NaN takes the second branch.
  if (x > 0) {
    const double e = std::exp(-2.0 * x);
    return (1.0 - e) / (e + 1.0);
  }
  const double e = std::exp(2.0 * x);
  return (e - 1.0) / (e + 1.0);
}

double erf(double x) { return std::erf(x); }

float erf_f32(float x) { return std::erf(x); }

float exp_f32_flushed(float x) { return flush_f32(std::exp(flush_f32(x))); }

float fma_f32(float a, float b, float c) {
  if (a == 0.0F || b == 0.0F) {
    const bool any_nan = std::isnan(a) || std::isnan(b);
    const bool negative = !any_nan && (std::signbit(a) != std::signbit(b));
    return c + (negative ? -0.0F : 0.0F);
  }
  return std::fma(a, b, c);
}

int32_t f32_to_fixed(uint32_t integer_width, float x) {
  check_integer_width(integer_width);
  // Must precede the clamp, which lets NaN through to an undefined integer cast.
  if (std::isnan(x)) return std::signbit(x) ? INT32_MIN : INT32_MAX;
  // Double holds both clamp bounds exactly; width 0 and x = 1.0 give 2^31, which saturates to
  // 2147483647.
  const double scaled = std::ldexp(static_cast<double>(x), 31 - static_cast<int>(integer_width));
  return static_cast<int32_t>(std::clamp(std::round(scaled), -2147483648.0, 2147483647.0));
}

float fixed_to_f32(int32_t v, uint32_t integer_width) {
  check_integer_width(integer_width);
  // The conversion rounds to 24 bits once; the power of two is exact in this range.
  return std::ldexp(static_cast<float>(v), static_cast<int>(integer_width) - 31);
}

float f32_maximum(float a, float b) {
  if (a > b) return a;
  if (b > a) return b;
  // Equal nonzero operands are identical, so the choice matters only for zeros.
  if (a == b) return !std::signbit(a) && std::signbit(b) ? a : b;
  return a + b;
}

}  // namespace npu_alu
