// The two 8-bit float formats of NPU tensors and their conversions.
//   f8_e4 (E4M3): sign, 4 exponent bits (bias 7), 3 mantissa bits; no infinity, NaN only at
//                 0x7F and 0xFF; largest finite 0x7E = 448.
//   f8_e5 (E5M2): sign, 5 exponent bits (bias 15), 2 mantissa bits; infinities 0x7C and 0xFC,
//                 NaN 0x7D-0x7F and 0xFD-0xFF; largest finite 0x7B = 57344.
// Decoding is one lookup in a 256-entry table; every NaN code decodes to the positive quiet
// NaN 0x7FC00000. Encoding rounds the exact value to nearest, ties to the even code, then
// saturates: E4M3 to +-448, E5M2 to the infinities from 61440 on.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <string>

#include "base/debug.h"
#include "npu-ir-common/element/narrow_float_rounding.h"

namespace npu_ir_common {

namespace float8_detail {

// The exact value of every code, built from the layout: (2^mantissa_bits + m) x 2^(e - bias -
// mantissa_bits) for normal codes, m x 2^(1 - bias - mantissa_bits) for subnormal ones.
template <int ExponentBits, int MantissaBits, bool HasInfinity>
constexpr std::array<uint32_t, 256> decode_table() {
  constexpr int bias = (1 << (ExponentBits - 1)) - 1;
  constexpr uint32_t top_exponent = (1U << ExponentBits) - 1;
  constexpr uint32_t mantissa_mask = (1U << MantissaBits) - 1;
  std::array<uint32_t, 256> table{};
  for (uint32_t code = 0; code < 256; ++code) {
    const uint32_t sign = (code & 0x80) << 24;
    const uint32_t exponent = (code >> MantissaBits) & top_exponent;
    const uint32_t mantissa = code & mantissa_mask;
    const bool nan = exponent == top_exponent && (HasInfinity ? mantissa != 0 : mantissa == mantissa_mask);
    if (nan) {
      table[code] = 0x7FC00000;  // whatever the sign
      continue;
    }
    uint32_t magnitude;
    if (HasInfinity && exponent == top_exponent) {
      magnitude = 0x7F800000;
    } else if (exponent != 0) {
      magnitude = ((exponent - bias + 127) << 23) | (mantissa << (23 - MantissaBits));
    } else if (mantissa == 0) {
      magnitude = 0;
    } else {
      // Normalise: the leading mantissa bit becomes the implicit one.
      const int shift = std::countl_zero(mantissa) - (32 - MantissaBits) + 1;
      const uint32_t normalised = (mantissa << shift) & mantissa_mask;
      magnitude = (static_cast<uint32_t>(1 - bias - shift + 127) << 23) | (normalised << (23 - MantissaBits));
    }
    table[code] = sign | magnitude;
  }
  return table;
}

inline constexpr std::array<uint32_t, 256> kE4m3Table = decode_table<4, 3, false>();
inline constexpr std::array<uint32_t, 256> kE5m2Table = decode_table<5, 2, true>();

}  // namespace float8_detail

inline float f8_e4m3_to_f32(uint8_t code) { return std::bit_cast<float>(float8_detail::kE4m3Table[code]); }
inline float f8_e5m2_to_f32(uint8_t code) { return std::bit_cast<float>(float8_detail::kE5m2Table[code]); }
inline double f8_e4m3_to_f64(uint8_t code) { return f8_e4m3_to_f32(code); }
inline double f8_e5m2_to_f64(uint8_t code) { return f8_e5m2_to_f32(code); }
// The bf16 bits of the value; exact, since every 8-bit float value is a bf16 value.
inline uint16_t f8_e4m3_to_bf16(uint8_t code) { return static_cast<uint16_t>(float8_detail::kE4m3Table[code] >> 16); }
inline uint16_t f8_e5m2_to_bf16(uint8_t code) { return static_cast<uint16_t>(float8_detail::kE5m2Table[code] >> 16); }

namespace float8_detail {

// f32 to an 8-bit float: round to the nearest code (ties to even), saturate finite values
// and the infinities to `saturated_code` above `max_finite_code`, and give `nan_code` for NaN.
template <int kMantissaBits, int kExponentShift, uint32_t kMaxFiniteCode, uint32_t kSaturatedCode, uint8_t kNanCode>
inline uint8_t encode_f32(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t magnitude = bits & 0x7FFFFFFF;
  const uint32_t sign = (bits >> 24) & 0x80;
  const uint32_t code =
      narrow_float_detail::round_to_narrow_code<uint32_t, 23, kMantissaBits, kExponentShift>(magnitude);
  const uint32_t saturated = code > kMaxFiniteCode ? kSaturatedCode : code;
  return static_cast<uint8_t>(magnitude > 0x7F800000 ? kNanCode : sign | saturated);
}

}  // namespace float8_detail

// E4M3 has no infinities: everything from 464 upwards, infinities included, becomes 448.
inline uint8_t f32_to_f8_e4m3(float value) { return float8_detail::encode_f32<3, 121, 0x7E, 0x7E, 0x7F>(value); }

// E5M2 rounds everything from 61440 upwards to infinity.
inline uint8_t f32_to_f8_e5m2(float value) { return float8_detail::encode_f32<2, 113, 0x7B, 0x7C, 0x7E>(value); }

// Rounded to f32 first (nearest, ties to even), then encoded: a double rounding by design.
inline uint8_t f64_to_f8_e4m3(double value) { return f32_to_f8_e4m3(static_cast<float>(value)); }
inline uint8_t f64_to_f8_e5m2(double value) { return f32_to_f8_e5m2(static_cast<float>(value)); }

// The decoded values compared as floats: NaN equals nothing, -0 equals +0.
inline bool f8_e4m3_eq(uint8_t a, uint8_t b) { return f8_e4m3_to_f32(a) == f8_e4m3_to_f32(b); }
inline bool f8_e5m2_eq(uint8_t a, uint8_t b) { return f8_e5m2_to_f32(a) == f8_e5m2_to_f32(b); }
inline bool f8_e5m2_is_infinite(uint8_t code) { return (code & 0x7F) == 0x7C; }

namespace float8_detail {

// The host scalar of one format: the code byte; compares and prints as its decoded f32.
template <float (*Decode)(uint8_t), uint8_t (*Encode)(float)>
struct Float8 {
  uint8_t bits = 0;

  static constexpr Float8 from_bits(uint8_t code) { return Float8{code}; }
  static Float8 from_f32(float value) { return Float8{Encode(value)}; }
  float to_f32() const { return Decode(bits); }

  friend bool operator==(const Float8& a, const Float8& b) { return a.to_f32() == b.to_f32(); }
  friend bool debug_fmt(base::DebugWriter& writer, const Float8& v) { return base::render_debug(writer, v.to_f32()); }
  friend fmt::appender format_display(fmt::appender out, const Float8& v) {
    std::string text;
    base::append_float_display(text, v.to_f32());
    return std::copy(text.begin(), text.end(), out);
  }
};

}  // namespace float8_detail

using f8_e4 = float8_detail::Float8<f8_e4m3_to_f32, f32_to_f8_e4m3>;
using f8_e5 = float8_detail::Float8<f8_e5m2_to_f32, f32_to_f8_e5m2>;

}  // namespace npu_ir_common
