// The bf16 conversions of the reference float arithmetic. They differ on purpose from the
// saturating narrowing of the element conversions (npu-ir-common/scalar_half.h): a finite
// value beyond the largest bf16 becomes infinity, subnormals are kept, and a NaN keeps its
// payload with the quiet bit 0x0040 set. The flushing narrowings, which the executor's array
// narrowing and the tensor unit's commit use, round alike but flush subnormals and make every
// NaN 0x7FC0; all are branch-free on the bits, so that loops over arrays vectorise.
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

// The same rounding; every NaN becomes 0x7FC0 and an f32 subnormal the zero of its sign.
constexpr uint16_t bf16_narrow_flushing(uint32_t bits) {
  const uint32_t magnitude = bits & 0x7FFFFFFF;
  const uint32_t round_up = (bits & 0x8000) != 0 && (bits & 0x17FFF) != 0 ? 1 : 0;
  const uint32_t rounded = (bits >> 16) + round_up;
  const uint32_t flushed = magnitude < 0x00800000 ? (bits >> 16) & 0x8000 : rounded;
  return static_cast<uint16_t>(magnitude > 0x7F800000 ? 0x7FC0 : flushed);
}

// bf16_narrow_flushing after a ReLU: a NaN of either sign is 0x7FC0, every other value with the
// sign bit set (negative zero and infinity too) 0x0000.
constexpr uint16_t bf16_narrow_flushing_relu(uint32_t bits) {
  const uint16_t narrowed = bf16_narrow_flushing(bits);
  const bool negative_number = (bits & 0x80000000) != 0 && (bits & 0x7FFFFFFF) <= 0x7F800000;
  return negative_number ? uint16_t{0} : narrowed;
}

inline float bf16_to_f32_quiet(uint16_t bits) { return std::bit_cast<float>(bf16_widen_quiet(bits)); }
inline uint16_t f32_to_bf16_nearest_even(float value) {
  return bf16_narrow_nearest_even(std::bit_cast<uint32_t>(value));
}
inline uint16_t f32_to_bf16_flushing(float value) { return bf16_narrow_flushing(std::bit_cast<uint32_t>(value)); }
inline uint16_t f32_to_bf16_flushing_relu(float value) {
  return bf16_narrow_flushing_relu(std::bit_cast<uint32_t>(value));
}

}  // namespace npu_alu
