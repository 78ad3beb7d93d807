// The NPU's own single-precision arithmetic on bit patterns, computed without the host's
// floating-point unit so that every bit is the chip's: the vector unit's exponential
// (a fixed-point product with log2(e) and table-driven powers of two), its division (the
// correctly rounded quotient without subnormal results), the conversion of a fixed-point
// accumulator to single precision, and the 8-bit float decode tables.
#pragma once

#include <bit>
#include <cstdint>
#include <span>

#include "npu-ir-common/element/scalar_float8.h"

namespace npu_alu {

// e^x as the vector unit computes it. A NaN comes back quiet with its sign and payload,
// +infinity gives +infinity, -infinity +0, zeros and subnormals 1.0; no subnormal results.
// Can differ from the correctly rounded exponential in the last place.
uint32_t alu_exp_f32(uint32_t x);

// a / b, the correctly rounded quotient (nearest, ties to even) with subnormal operands
// counted as zeros, every NaN result 0x7FC00000 and no subnormal results: a quotient of
// at least 2^-126 - 2^-150 gives 2^-126, a smaller one the zero of the quotient's sign.
uint32_t alu_div_f32(uint32_t a, uint32_t b);

// v x 2^(e1 - e2 - 28) rounded to 24 significant bits (nearest, ties to even); zero for a
// zero v or a result below the normal range, infinity above it, each with the sign of v.
uint32_t accumulator_to_f32(int64_t v, int32_t e1, int32_t e2);

inline uint32_t f8_e4m3_to_f32_bits(uint8_t code) { return npu_ir_common::float8_detail::kE4m3Table[code]; }
inline uint32_t f8_e5m2_to_f32_bits(uint8_t code) { return npu_ir_common::float8_detail::kE5m2Table[code]; }

// The same on float values, for the float helpers and the ALU models.
inline float exp_f32_hw(float x) { return std::bit_cast<float>(alu_exp_f32(std::bit_cast<uint32_t>(x))); }
inline float div_f32_hw(float a, float b) {
  return std::bit_cast<float>(alu_div_f32(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)));
}
// exp_f32_hw over an array: out[i] = exp_f32_hw(x[i]), vectorised where the processor has
// AVX2. out holds as many elements as x and does not overlap it.
void exp_f32_hw_array(std::span<const float> x, std::span<float> out);
inline float scaled_int_to_f32(int64_t value, int32_t exponent, int32_t bias) {
  return std::bit_cast<float>(accumulator_to_f32(value, exponent, bias));
}

namespace hw_float_detail {
// The entries of the exponential's three power-of-two tables (for the test oracle).
uint32_t exp_table_hi(uint32_t i);   // round(2^(i/512) x 2^28), i < 512
uint32_t exp_table_mid(uint32_t b);  // round((2^(b/2^17) - 1) x 2^28), b < 256
uint32_t exp_table_lo(uint32_t j);   // round((2^(j/2^26) - 1) x 2^28), j < 512
}  // namespace hw_float_detail

}  // namespace npu_alu
