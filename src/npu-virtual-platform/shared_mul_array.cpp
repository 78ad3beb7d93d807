/*
 * Multiplies packed words slot by slot into signed fixed-point products and exponent sums, which
 * mac_sum_path aligns and adds; both lane widths come out on one scale.
 */
#include "npu-virtual-platform/shared_mul_array.h"

#include <algorithm>

#include "base/panic.h"

namespace npu_virtual_platform {

template <unsigned Lanes>
  requires(Lanes == 1 || Lanes == 2)
MulProducts SharedMulArray::mul(std::span<const uint32_t> fetch, std::span<const uint32_t> reg, ZeroProductMask mask) {
  if (fetch.size() != reg.size()) base::panic_assertion_failed("fetch.size() == reg.size()");
  const size_t words = std::min(fetch.size(), kBf16ArrayWidth);
  MulProducts out;
  // Slots at or past this end, like masked ones, keep the zeros that out starts with.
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
        // Two 1.3 significands give 6 fraction bits, and 256 adds the 8 that reach bf16's 14: 1.0
        // x 1.0 is 8 * 8 * 256 = 16384, the same as 128 * 128.
        out.fxp[slot] = (negative ? -p : p) * 256;
        out.exp[slot] = std::max(exponent, 1U);
      } else {
        const int64_t p = int64_t{(f & 0xFF) * (r & 0xFF)};
        // Bit 31 is zero in bf16 words, so the xor exceeds this exactly when the signs in bit 30
        // differ.
        const bool negative = (f ^ r) > 0x3FFFFFFF;
        out.fxp[slot] = negative ? -p : p;
        out.exp[slot] = (f >> 20 & 0x3FF) + (r >> 20 & 0x3FF);
      }
    }
  }
  // The loop stayed in bounds because words is clamped to 32; longer input is reported here.
  if (fetch.size() > kBf16ArrayWidth) {
    base::panic_assertion_failed(Lanes == 2 ? "output_array_width <= fp8_array_width"
                                            : "output_array_width <= bf16_array_width");
  }
  return out;
}

template MulProducts SharedMulArray::mul<1>(std::span<const uint32_t>, std::span<const uint32_t>, ZeroProductMask);
template MulProducts SharedMulArray::mul<2>(std::span<const uint32_t>, std::span<const uint32_t>, ZeroProductMask);

}  // namespace npu_virtual_platform
