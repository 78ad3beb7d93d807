// Reference narrowings of f32 onto the 8-bit floats and bf16, written independently of the
// library: every code is decoded from its layout with ldexp, and an input goes to the nearest
// decoded value found by search, ties to the even code, then the format's saturation rule.
// Also the processor's f32-to-f16 conversion, and the comparison of the library's narrowings
// with all of these. Used by the narrowing tests and by the full sweep over every f32.
#pragma once

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"

namespace narrow_float_reference {

// The magnitudes of codes 0 up to and including `past_largest`, the first code after the
// largest finite one, decoded as if the exponent went on (its value only bounds rounding).
inline std::vector<double> magnitudes(int exponent_bits, int mantissa_bits, uint32_t past_largest) {
  const int bias = (1 << (exponent_bits - 1)) - 1;
  std::vector<double> values;
  for (uint32_t code = 0; code <= past_largest; ++code) {
    const auto exponent = static_cast<int>(code >> mantissa_bits);
    const auto mantissa = static_cast<int>(code & ((1U << mantissa_bits) - 1));
    values.push_back(exponent == 0 ? std::ldexp(mantissa, 1 - bias - mantissa_bits)
                                   : std::ldexp((1 << mantissa_bits) + mantissa, exponent - bias - mantissa_bits));
  }
  return values;
}

// The code of the value nearest to x >= 0 among `values` (ascending by code), ties to the
// even code.
inline uint32_t nearest_even_code(double x, const std::vector<double>& values) {
  const auto above = std::upper_bound(values.begin(), values.end(), x);
  const auto low = static_cast<uint32_t>(above - values.begin() - 1);
  if (above == values.end()) return low;
  const double midpoint = (values[low] + values[low + 1]) / 2;  // exact: few significant bits
  if (x < midpoint) return low;
  if (x > midpoint) return low + 1;
  return (low & 1) == 0 ? low : low + 1;
}

class Narrowings {
 public:
  Narrowings() : e4m3_(magnitudes(4, 3, 0x7F)), e5m2_(magnitudes(5, 2, 0x7C)), bf16_(magnitudes(8, 7, 0x7F80)) {}

  uint8_t f8_e4m3(float x) const {
    if (std::isnan(x)) return 0x7F;
    const uint8_t sign = std::signbit(x) ? 0x80 : 0;
    const uint32_t code = std::isinf(x) ? 0x7E : nearest_even_code(std::fabs(x), e4m3_);
    return static_cast<uint8_t>(sign | std::min<uint32_t>(code, 0x7E));
  }

  uint8_t f8_e5m2(float x) const {
    if (std::isnan(x)) return 0x7E;
    const uint8_t sign = std::signbit(x) ? 0x80 : 0;
    const uint32_t code = std::isinf(x) ? 0x7C : nearest_even_code(std::fabs(x), e5m2_);
    return static_cast<uint8_t>(sign | (code > 0x7B ? 0x7C : code));
  }

  uint16_t bf16_saturating(float x) const {
    if (std::isnan(x)) return 0x7FC0;
    const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
    if (std::fpclassify(x) == FP_SUBNORMAL) return sign;
    if (std::isinf(x)) return sign | 0x7F80;
    return static_cast<uint16_t>(sign | std::min<uint32_t>(nearest_even_code(std::fabs(x), bf16_), 0x7F7F));
  }

 private:
  std::vector<double> e4m3_;
  std::vector<double> e5m2_;
  std::vector<double> bf16_;
};

// F16C is bit 29 of ECX in CPUID leaf 1 (asked directly: Clang's feature test knows no "f16c").
inline bool processor_has_f16c() {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
}

__attribute__((target("f16c"))) inline uint16_t processor_f32_to_f16(float x) {
  return static_cast<uint16_t>(_cvtss_sh(x, _MM_FROUND_TO_NEAREST_INT));
}

// Mismatches of the library against the references, with the first f32 pattern of each.
struct Mismatches {
  uint64_t count[4] = {};
  uint32_t first[4] = {};

  static constexpr const char* kNames[4] = {"f32_to_f8_e4m3", "f32_to_f8_e5m2", "f32_to_bf16_saturating", "f32_to_f16"};

  void note(int which, uint32_t bits) {
    if (count[which]++ == 0) first[which] = bits;
  }
  void merge(const Mismatches& other) {
    for (int i = 0; i < 4; ++i) {
      if (other.count[i] != 0 && count[i] == 0) first[i] = other.first[i];
      count[i] += other.count[i];
    }
  }
  uint64_t total() const { return count[0] + count[1] + count[2] + count[3]; }
};

// The f16 comparison needs the processor's conversion; NaN inputs must give 0x7E00.
inline void compare_pattern(const Narrowings& reference, uint32_t bits, bool with_f16, Mismatches& out) {
  const float x = std::bit_cast<float>(bits);
  if (npu_ir_common::f32_to_f8_e4m3(x) != reference.f8_e4m3(x)) out.note(0, bits);
  if (npu_ir_common::f32_to_f8_e5m2(x) != reference.f8_e5m2(x)) out.note(1, bits);
  if (npu_ir_common::f32_to_bf16_saturating(x).bits != reference.bf16_saturating(x)) out.note(2, bits);
  if (with_f16) {
    const uint16_t expected = std::isnan(x) ? uint16_t{0x7E00} : processor_f32_to_f16(x);
    if (npu_ir_common::f32_to_f16(x).bits != expected) out.note(3, bits);
  }
}

// The f32 patterns at and around every value and every midpoint of the four formats, and
// around the f32 zero, subnormal, largest and infinite values, with both signs.
inline std::vector<uint32_t> boundary_patterns() {
  std::vector<uint32_t> centres;
  const auto add_format = [&](int exponent_bits, int mantissa_bits, uint32_t past_largest) {
    const std::vector<double> values = magnitudes(exponent_bits, mantissa_bits, past_largest);
    for (std::size_t i = 0; i < values.size(); ++i) {
      centres.push_back(std::bit_cast<uint32_t>(static_cast<float>(values[i])));
      if (i + 1 < values.size())
        centres.push_back(std::bit_cast<uint32_t>(static_cast<float>((values[i] + values[i + 1]) / 2)));
    }
  };
  add_format(4, 3, 0x7F);
  add_format(5, 2, 0x7C);
  add_format(8, 7, 0x7F80);
  add_format(5, 10, 0x7C00);
  for (const uint32_t edge : {0x00000000U, 0x00800000U, 0x7F7FFFFFU, 0x7F800000U, 0x7FC00000U}) centres.push_back(edge);
  std::vector<uint32_t> patterns;
  for (const uint32_t centre : centres) {
    for (int delta = -3; delta <= 3; ++delta) {
      const uint32_t bits = centre + static_cast<uint32_t>(delta);
      patterns.push_back(bits);
      patterns.push_back(bits ^ 0x80000000U);
    }
  }
  return patterns;
}

}  // namespace narrow_float_reference
