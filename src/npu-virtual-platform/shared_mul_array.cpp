#include "npu-virtual-platform/shared_mul_array.h"

#include <algorithm>

#include "base/panic.h"

namespace npu_virtual_platform {

namespace {

// One FP8 lane from its byte: significand in bits 0-3, exponent in bits 20-24, sign in bit
// 30; shifted by 4, 5 and 1 more bits for lane 1.
template <unsigned MantissaBits>
uint32_t fp8_lane(uint32_t byte) {
  constexpr uint32_t kExponentMask = (1U << (7 - MantissaBits)) - 1;
  const uint32_t exponent = byte >> MantissaBits & kExponentMask;
  const uint32_t mantissa = (byte & ((1U << MantissaBits) - 1)) << (3 - MantissaBits);
  const uint32_t significand = (exponent != 0 ? 8 : 0) + mantissa;
  return significand | (exponent != 0 ? exponent : 1) << 20 | (byte >> 7) << 30;
}

template <unsigned MantissaBits>
uint32_t fp8_pair_word(uint16_t a) {
  const uint32_t lane0 = fp8_lane<MantissaBits>(a & 0xFFU);
  const uint32_t lane1 = fp8_lane<MantissaBits>(a >> 8U);
  return lane0 | (lane1 & 0xF) << 4 | (lane1 >> 20 & 0x1F) << 25 | (lane1 >> 30) << 31;
}

}  // namespace

uint32_t make_e4m3_pair_word(uint16_t a) { return fp8_pair_word<3>(a); }
uint32_t make_e5m2_pair_word(uint16_t a) { return fp8_pair_word<2>(a); }

uint32_t make_bf16_word(uint16_t a) {
  return (0x80U | (a & 0x7FU)) | (a >> 7 & 0xFFU) << 20 | (a >> 15U) << 30;
}

template <unsigned Lanes>
  requires(Lanes == 1 || Lanes == 2)
MulProducts SharedMulArray::mul(std::span<const uint32_t> fetch, std::span<const uint32_t> reg, ZeroProductMask mask) {
  if (fetch.size() != reg.size()) base::panic_assertion_failed("fetch.size() == reg.size()");
  const size_t words = std::min(fetch.size(), kBf16ArrayWidth);
  MulProducts out;
  const size_t masked_end = std::min({Lanes * words, mask.size, kMaxProducts});
  for (size_t i = 0; i < words; ++i) {
    const uint32_t f = fetch[i];
    const uint32_t r = reg[i];
    for (unsigned lane = 0; lane < Lanes; ++lane) {
      const size_t slot = Lanes * i + lane;
      if (slot >= masked_end || mask.test(slot)) continue;
      if constexpr (Lanes == 2) {
        const unsigned significand_shift = 4 * lane;
        const unsigned exponent_shift = 20 + 5 * lane;
        const int64_t p = int64_t{(f >> significand_shift & 0xF) * (r >> significand_shift & 0xF)};
        const bool negative = ((f ^ r) >> (30 + lane) & 1) != 0;
        const uint32_t exponent = (f >> exponent_shift & 0x1F) + (r >> exponent_shift & 0x1F);
        out.fxp[slot] = (negative ? -p : p) * 256;
        out.exp[slot] = std::max(exponent, 1U);
      } else {
        const int64_t p = int64_t{(f & 0xFF) * (r & 0xFF)};
        const bool negative = (f ^ r) > 0x3FFFFFFF;
        out.fxp[slot] = negative ? -p : p;
        out.exp[slot] = (f >> 20 & 0x3FF) + (r >> 20 & 0x3FF);
      }
    }
  }
  if (fetch.size() > kBf16ArrayWidth) {
    base::panic_assertion_failed(Lanes == 2 ? "output_array_width <= fp8_array_width"
                                            : "output_array_width <= bf16_array_width");
  }
  return out;
}

template MulProducts SharedMulArray::mul<1>(std::span<const uint32_t>, std::span<const uint32_t>, ZeroProductMask);
template MulProducts SharedMulArray::mul<2>(std::span<const uint32_t>, std::span<const uint32_t>, ZeroProductMask);

}  // namespace npu_virtual_platform
