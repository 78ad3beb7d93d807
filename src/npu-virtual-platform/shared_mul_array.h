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
namespace shared_mul_array_detail {

// One FP8 lane from its byte: significand in bits 0-3, exponent in bits 20-24, sign in bit 30.
template <unsigned MantissaBits>
constexpr uint32_t fp8_lane(uint32_t byte) {
  constexpr uint32_t kExponentMask = (1U << (7 - MantissaBits)) - 1;
  const uint32_t exponent = byte >> MantissaBits & kExponentMask;
  const uint32_t mantissa = (byte & ((1U << MantissaBits) - 1)) << (3 - MantissaBits);
  const uint32_t significand = (exponent != 0 ? 8 : 0) + mantissa;
  return significand | (exponent != 0 ? exponent : 1) << 20 | (byte >> 7) << 30;
}

// Lane 1 moves its significand up by 4 bits, its exponent by 5 and its sign by 1.
template <unsigned MantissaBits>
constexpr uint32_t fp8_pair_word(uint16_t a) {
  const uint32_t lane0 = fp8_lane<MantissaBits>(a & 0xFFU);
  const uint32_t lane1 = fp8_lane<MantissaBits>(a >> 8U);
  return lane0 | (lane1 & 0xF) << 4 | (lane1 >> 20 & 0x1F) << 25 | (lane1 >> 30) << 31;
}

}  // namespace shared_mul_array_detail

constexpr uint32_t make_e4m3_pair_word(uint16_t a) { return shared_mul_array_detail::fp8_pair_word<3>(a); }
constexpr uint32_t make_e5m2_pair_word(uint16_t a) { return shared_mul_array_detail::fp8_pair_word<2>(a); }
// bf16: the implicit one is set for every element, exponent 0 included (such elements are
// zeros to the special-value pass, and their products are masked out).
constexpr uint32_t make_bf16_word(uint16_t a) {
  return (0x80U | (a & 0x7FU)) | (a >> 7 & 0xFFU) << 20 | (a >> 15U) << 30;
}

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
