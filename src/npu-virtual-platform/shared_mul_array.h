// The multiplier array of the dot-product engine, shared between two element widths: in one
// call it multiplies 32 bf16 pairs or 64 FP8 pairs. Its input word (MultiSizeFloat) holds
// either two FP8 lanes or one bf16 element:
//
//   bits   two lanes (FP8)                       one lane (bf16)
//   0-3    lane 0 significand (1.3)              significand bits 0-3
//   4-7    lane 1 significand (1.3)              significand bits 4-7 (bit 7: implicit one)
//   20-24  lane 0 biased exponent                exponent bits 0-4
//   25-29  lane 1 biased exponent                exponent bits 5-9 (bf16: bits 20-27)
//   30     lane 0 sign                           sign
//   31     lane 1 sign                           zero
//
// Lane 0 holds the element of the input word's low byte, lane 1 that of its high byte.
// A product comes out as a signed fixed-point significand product with 14 fraction bits
// (magnitude below 2^16) and the sum of the two biased exponents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "npu-virtual-platform/special_value.h"

namespace npu_virtual_platform {

// Word builders from a 16-bit input word. An FP8 lane gets significand (E != 0 ? 8 : 0) + M
// (E5M2's two mantissa bits padded with a zero bit) and exponent (E != 0 ? E : 1), so that
// normal and subnormal elements alike are significand / 8 x 2^(exponent - bias). No bit
// pattern is treated specially: the special-value pass decides those groups.
uint32_t make_e4m3_pair_word(uint16_t a);
uint32_t make_e5m2_pair_word(uint16_t a);
// bf16: the implicit one is set for every element, exponent 0 included (such elements are
// zeros to the special-value pass, and their products are masked out).
uint32_t make_bf16_word(uint16_t a);

inline constexpr size_t kBf16ArrayWidth = 32;

struct MulProducts {
  std::array<int64_t, kMaxProducts> fxp{};
  std::array<uint32_t, kMaxProducts> exp{};
};

struct SharedMulArray {
  // Element-wise products of two equally long word arrays (at most 32 words), two per word
  // (`Lanes` 2) or one (`Lanes` 1). A product whose bit is set in `mask`, or that lies past
  // the mask, comes out as 0 with exponent 0; so do the slots past the last product.
  template <unsigned Lanes>
    requires(Lanes == 1 || Lanes == 2)
  static MulProducts mul(std::span<const uint32_t> fetch, std::span<const uint32_t> reg, ZeroProductMask mask);
};

extern template MulProducts SharedMulArray::mul<1>(std::span<const uint32_t>, std::span<const uint32_t>,
                                                   ZeroProductMask);
extern template MulProducts SharedMulArray::mul<2>(std::span<const uint32_t>, std::span<const uint32_t>,
                                                   ZeroProductMask);

}  // namespace npu_virtual_platform
