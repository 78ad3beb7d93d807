// The bf16 conversions of the reference float arithmetic. They differ on purpose from the
// saturating narrowing of the element conversions (npu-ir-common/scalar_half.h): a finite
// value beyond the largest bf16 becomes infinity, subnormals are kept, and a NaN keeps its
// payload with the quiet bit 0x0040 set.
#pragma once

#include <bit>
#include <cstdint>

namespace npu_alu {

// The f32 bits of a bf16 pattern; a NaN is made quiet.
constexpr uint32_t bf16_widen_quiet(uint16_t bits) {
  const uint32_t quieted = (bits & 0x7FFF) > 0x7F80 ? bits | 0x0040 : bits;
  return quieted << 16;
}

// f32 bits to bf16, to nearest with ties to even, without saturation.
constexpr uint16_t bf16_narrow_nearest_even(uint32_t bits) {
  if ((bits & 0x7FFFFFFF) > 0x7F800000) return static_cast<uint16_t>((bits >> 16) | 0x0040);
  const uint32_t round_up = (bits & 0x8000) != 0 && (bits & 0x17FFF) != 0 ? 1 : 0;
  return static_cast<uint16_t>((bits >> 16) + round_up);
}

inline float bf16_to_f32_quiet(uint16_t bits) { return std::bit_cast<float>(bf16_widen_quiet(bits)); }
inline uint16_t f32_to_bf16_nearest_even(float value) {
  return bf16_narrow_nearest_even(std::bit_cast<uint32_t>(value));
}

}  // namespace npu_alu
