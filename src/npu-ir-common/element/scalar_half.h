// The 16-bit float host scalars: `bf16` (the upper half of an f32) and `f16` (IEEE 754
// binary16), and their conversions. Each narrowing of the system has its own name, because
// they differ in saturation, subnormals and NaN handling:
//   f32_to_bf16_saturating  NaN 0x7FC0, f32 subnormals to signed zero, finite overflow to the
//                           largest finite bf16 (infinities stay infinite)
//   quantize_bf16           f64 rounded to f32 first, then as above (an f64 beyond the f32
//                           range becomes an infinity); also f64_to_bf16_saturating
//   f32_to_f16              IEEE nearest-even; any NaN 0x7E00
//   quantize_f16            IEEE nearest-even from f64; NaN keeps its sign and top payload bits
// and each widening too:
//   f16_to_f32              exact; any NaN 0x7FC00000
//   widen_bf16_to_f64, widen_f16_to_f64
//                           exact; a NaN stays a quiet NaN with its sign and payload
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>

#include "base/debug.h"
#include "base/float_text.h"
#include "npu-ir-common/element/narrow_float_rounding.h"

namespace npu_ir_common {

namespace half_detail {

// A 16-bit float code; compares and prints as its f32 value.
template <class Tag, float (*Decode)(uint16_t)>
struct Half {
  uint16_t bits = 0;

  static constexpr Half from_bits(uint16_t code) { return Half{code}; }
  float to_f32() const { return Decode(bits); }

  friend bool operator==(const Half& a, const Half& b) { return a.to_f32() == b.to_f32(); }
  friend bool debug_fmt(base::DebugWriter& writer, const Half& v) { return base::render_debug(writer, v.to_f32()); }
  friend fmt::appender format_display(fmt::appender out, const Half& v) {
    std::string text;
    base::append_float_display(text, v.to_f32());
    return std::copy(text.begin(), text.end(), out);
  }
};

struct Bf16Tag {};
struct F16Tag {};

inline float bf16_bits_to_f32(uint16_t code) { return std::bit_cast<float>(static_cast<uint32_t>(code) << 16); }

// The exact f32 of an f16 code; a NaN keeps its sign and payload and becomes quiet.
inline float f16_bits_to_f32_exact(uint16_t code) {
  const uint32_t sign = static_cast<uint32_t>(code & 0x8000) << 16;
  const uint32_t exponent = (code >> 10) & 0x1F;
  const uint32_t mantissa = code & 0x3FF;
  if (exponent == 0x1F)
    return std::bit_cast<float>(sign | 0x7F800000 | (mantissa != 0 ? 0x400000 : 0) | (mantissa << 13));
  if (exponent == 0) {
    // m x 2^-24 is exact in f32.
    const float magnitude = static_cast<float>(mantissa) * 0x1p-24f;
    return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
  }
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

inline float f16_bits_to_f32(uint16_t code) {
  if ((code & 0x7C00) == 0x7C00 && (code & 0x3FF) != 0) return std::bit_cast<float>(0x7FC00000U);
  return f16_bits_to_f32_exact(code);
}

}  // namespace half_detail

using bf16 = half_detail::Half<half_detail::Bf16Tag, half_detail::bf16_bits_to_f32>;
using f16 = half_detail::Half<half_detail::F16Tag, half_detail::f16_bits_to_f32>;

// Branch-free on the bits (the overflow test joins its comparisons with `&`, not `&&`), so that
// loops over arrays of it vectorise.
inline bf16 f32_to_bf16_saturating(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t magnitude = bits & 0x7FFFFFFF;
  // Nearest even on the upper half; infinities are unchanged by it.
  uint32_t upper = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16;
  // A finite value that rounded to infinity keeps the largest finite magnitude.
  upper -= static_cast<uint32_t>(magnitude < 0x7F800000) & static_cast<uint32_t>((upper & 0x7FFF) == 0x7F80);
  // f32 subnormals become the zero of their sign.
  upper = magnitude < 0x00800000 ? (bits >> 16) & 0x8000 : upper;
  return bf16::from_bits(static_cast<uint16_t>(magnitude > 0x7F800000 ? 0x7FC0 : upper));
}

inline bf16 quantize_bf16(double value) { return f32_to_bf16_saturating(static_cast<float>(value)); }
inline bf16 f64_to_bf16_saturating(double value) { return quantize_bf16(value); }

inline float f16_to_f32(f16 value) { return half_detail::f16_bits_to_f32(value.bits); }

inline f16 f32_to_f16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t magnitude = bits & 0x7FFFFFFF;
  const uint32_t sign = (bits >> 16) & 0x8000;
  const uint32_t code = narrow_float_detail::round_to_narrow_code<uint32_t, 23, 10, 113>(magnitude);
  const uint32_t saturated = code > 0x7C00 ? 0x7C00 : code;  // overflow and the infinities
  return f16::from_bits(static_cast<uint16_t>(magnitude > 0x7F800000 ? 0x7E00 : sign | saturated));
}

inline f16 quantize_f16(double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const uint64_t magnitude = bits & 0x7FFFFFFFFFFFFFFF;
  const auto sign = static_cast<uint16_t>((bits >> 48) & 0x8000);
  if (magnitude > 0x7FF0000000000000) {
    return f16::from_bits(static_cast<uint16_t>(sign | 0x7E00 | ((magnitude >> 42) & 0x3FF)));
  }
  uint64_t code = narrow_float_detail::round_to_narrow_code<uint64_t, 52, 10, 1009>(magnitude);
  if (code > 0x7C00) code = 0x7C00;
  return f16::from_bits(static_cast<uint16_t>(sign | code));
}

inline double widen_bf16_to_f64(bf16 value) {
  const bool nan = (value.bits & 0x7F80) == 0x7F80 && (value.bits & 0x7F) != 0;
  return half_detail::bf16_bits_to_f32(nan ? static_cast<uint16_t>(value.bits | 0x40) : value.bits);
}

inline double widen_f16_to_f64(f16 value) { return half_detail::f16_bits_to_f32_exact(value.bits); }

}  // namespace npu_ir_common
