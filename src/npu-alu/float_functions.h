// Small float functions of the element-wise kernels and the vector ALU models: the f64
// activations, the ALU's flushed f32 exponential, a multiply-add with a zero-factor rule,
// the conversions between f32 and the ALU's Q(integer_width) fixed point, and the IEEE
// maximum of the dot-product engine model.
#pragma once

#include <bit>
#include <cstdint>

#include "npu-alu/hw_float.h"

namespace npu_alu {

// The vector ALU's normalisation: a subnormal becomes the zero of its sign, every NaN the
// positive quiet NaN 0x7FC00000. Branch-free, so that loops over arrays vectorise.
inline float flush_f32(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const uint32_t magnitude = bits & 0x7FFFFFFF;
  const uint32_t flushed = magnitude < 0x00800000 ? bits & 0x80000000 : bits;
  return std::bit_cast<float>(magnitude > 0x7F800000 ? 0x7FC00000U : flushed);
}

// 1 / (exp(-x) + 1); a NaN x gives 1.0, or -1.0 when its sign bit is set.
double sigmoid(double x);
// One exp, one subtraction, one addition and one division, on the branch x > 0.
double tanh(double x);
double erf(double x);
float erf_f32(float x);
// flush_f32(expf(flush_f32(x))).
float exp_f32_flushed(float x);

// a x b + c rounded once; a factor that compares equal to zero gives c plus a signed zero
// (-0 when neither factor is NaN and exactly one is negative), whatever the other factor.
float fma_f32(float a, float b, float c);

// x x 2^(31 - integer_width) rounded half away from zero and saturated; a NaN gives the
// extreme of its sign. integer_width must be below 32.
int32_t f32_to_fixed(uint32_t integer_width, float x);
// v x 2^(integer_width - 31), rounded to nearest even. integer_width must be below 32.
float fixed_to_f32(int32_t v, uint32_t integer_width);

// IEEE 754-2019 maximum: a NaN operand propagates (as a + b, quiet), +0 is above -0.
float f32_maximum(float a, float b);

}  // namespace npu_alu
