// The four bf16 conversions of the element-wise kernels. They stand side by side and are never
// merged: each kernel names the one it uses, and they differ on NaNs and subnormals.
//   bf16_to_f32_quiet         exact; a NaN keeps its sign and payload and is made quiet
//                             (bit 0x0040 set). The bf16 arithmetic kernels widen by it.
//   bf16_to_f32_flushing      a NaN becomes 0x7FC00000; a zero or subnormal becomes the zero of
//                             its sign. The bf16 x bf16 -> f32 product and the bf16 array
//                             widening use it.
//   f32_to_bf16_nearest_even  to nearest, ties to even; a NaN keeps its upper half with the quiet
//                             bit set; subnormals are kept; overflow reaches infinity. The bf16
//                             arithmetic kernels narrow by it.
//   f32_to_bf16_flushing      the same rounding, but every NaN becomes 0x7FC0 and an f32
//                             subnormal the zero of its sign. The f32 array narrowing uses it.
// The saturating narrowing of the element conversions (npu-ir-common/scalar_half.h) is a fifth
// rule that these kernels do not use. All four are branch-free on the bits, so that loops over
// arrays vectorise.
#pragma once

#include <bit>
#include <cstdint>

#include "npu-alu/bf16_rounding.h"

namespace npu_executor_common {

inline float bf16_to_f32_quiet(uint16_t bits) { return npu_alu::bf16_to_f32_quiet(bits); }

inline uint16_t f32_to_bf16_nearest_even(float value) { return npu_alu::f32_to_bf16_nearest_even(value); }

inline float bf16_to_f32_flushing(uint16_t bits) {
  const uint32_t widened = static_cast<uint32_t>(bits) << 16;
  const uint32_t zero = widened & 0x80000000U;
  const uint32_t flushed = (bits & 0x7F80) == 0 ? zero : widened;
  return std::bit_cast<float>((bits & 0x7FFF) > 0x7F80 ? 0x7FC00000U : flushed);
}

inline uint16_t f32_to_bf16_flushing(float value) { return npu_alu::f32_to_bf16_flushing(value); }

}  // namespace npu_executor_common
