/*
 * Computes bf16 dot products in portable integer code, and hands over to a vectorized form where
 * the processor has AVX2. Operands are padded with zeros to the full lane count; scalar_lanes then
 * takes two routes over the same lanes, one for the special-value classes and one for the aligned
 * integer sum, and joins them group by group. The processor is queried once and the answer kept
 * for later calls.
 */
#include "npu-mac-tree/native_bf16.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/panic.h"
#include "npu-alu/hw_float.h"

namespace npu_mac_tree {

namespace npu_vp = npu_virtual_platform;

namespace native_bf16_detail {

void load_operands(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, unsigned shift,
                   uint8_t contraction_by_max, Bf16Lanes& lhs_lanes, Bf16Lanes& rhs_lanes) {
  // Only sums of products are computed here, so a request for the maximum stops.
  if (contraction_by_max != 0) base::panic_todo();
  if (shift > 5) base::panic_assertion_failed("shift <= 5");
  for (const std::span<const uint16_t> operand : {lhs, rhs}) {
    if (operand.size() > kFpAccWidth) {
      base::panic_index_out_of_bounds(std::to_string(kFpAccWidth), std::to_string(kFpAccWidth));
    }
  }
  // Lanes past the end of a shorter operand must read as +0, as all lanes are classified and
  // multiplied whatever the operand's length.
  lhs_lanes.fill(0);
  rhs_lanes.fill(0);
  std::copy(lhs.begin(), lhs.end(), lhs_lanes.begin());
  std::copy(rhs.begin(), rhs.end(), rhs_lanes.begin());
}

}  // namespace native_bf16_detail

LaneClasses classify_bf16_lanes(const Bf16Lanes& values) {
  LaneClasses classes;
  std::transform(values.begin(), values.end(), classes.begin(), npu_vp::bf16_special_value);
  return classes;
}

MacTreeWords native_align_and_sum(const Bf16Lanes& lhs, const Bf16Lanes& rhs, unsigned shift,
                                  const std::array<bool, kFpAccWidth>& zero_products) {
  std::array<int64_t, kFpAccWidth> significands{};
  std::array<uint32_t, kFpAccWidth> exponents{};
  for (size_t i = 0; i < kFpAccWidth; ++i) {
    // The product below sets the leading one on every lane, so a zero would count as a small
    // number. A skipped lane keeps significand 0 and exponent 0, and so cannot raise its group's
    // maximum.
    if (zero_products[i]) continue;
    // 1.0 x 1.0 (0x3F80 twice) gives 0x80 x 0x80 = 16384 with the exponent 127 + 127 = 254, both
    // biases still included.
    const int64_t product = int64_t{(lhs[i] & 0x7FU) | 0x80U} * int64_t{(rhs[i] & 0x7FU) | 0x80U};
    significands[i] = ((lhs[i] ^ rhs[i]) & 0x8000) != 0 ? -product : product;
    exponents[i] = (lhs[i] >> 7 & 0xFFU) + (rhs[i] >> 7 & 0xFFU);
  }
  const size_t group = size_t{1} << shift;
  MacTreeWords words{};
  for (size_t g = 0; g < kFpAccWidth >> shift; ++g) {
    const size_t first = g * group;
    const uint32_t max_exponent = *std::max_element(exponents.begin() + first, exponents.begin() + first + group);
    int64_t sum = 0;
    for (size_t i = first; i < first + group; ++i) {
      // m x 2^14 shifted right arithmetically, plus one when the bits shifted out (read as an
      // unsigned remainder) exceed 2^(d-1) - 1, or 2^(d-1) for a negative m: the quotient
      // rounded half away from zero.
      const uint32_t distance = max_exponent - exponents[i];
      // Shifting by 64 or more is undefined in C++. Skipping loses nothing: the value's magnitude
      // is below 2^30, so it already rounds to 0 from a distance of 31 on.
      if (distance >= 64) continue;
      const int64_t value = significands[i] * (int64_t{1} << 14);
      int64_t aligned = value >> distance;
      if (distance > 0) {
        // A tie, with products of 2^14 and -2^14 at distance 29: for 2^28 the quotient is 0 and
        // the remainder 2^28 exceeds 2^28 - 1, giving 1; for -2^28 the quotient is -1 and the
        // remainder 2^28 does not exceed 2^28, so it stays -1.
        const uint64_t remainder = static_cast<uint64_t>(value) & ((uint64_t{1} << distance) - 1);
        const uint64_t threshold = (uint64_t{1} << (distance - 1)) - 1 + (value < 0 ? 1 : 0);
        aligned += remainder > threshold ? 1 : 0;
      }
      sum += aligned;
    }
    words[g] = npu_alu::accumulator_to_f32(sum, static_cast<int32_t>(max_exponent), 254);
  }
  return words;
}

NativeBf16Result native_bf16_detail::scalar_lanes(const Bf16Lanes& lhs_lanes, const Bf16Lanes& rhs_lanes,
                                                 unsigned shift) {
  const LaneClasses lhs_classes = classify_bf16_lanes(lhs_lanes);
  const LaneClasses rhs_classes = classify_bf16_lanes(rhs_lanes);
  npu_vp::SpecialValues products;
  products.count = kFpAccWidth;
  std::array<bool, kFpAccWidth> zero_products{};
  for (size_t i = 0; i < kFpAccWidth; ++i) {
    products.values[i] = npu_vp::product_special_value(lhs_classes[i], rhs_classes[i], false);
    // Taken per product before the reduction below, which replaces these classes with those of the
    // groups.
    zero_products[i] = products.values[i].special_class() == npu_vp::SpecialClass::Zero;
  }
  npu_vp::reduce_pairwise(products, shift, npu_vp::add_special_values);
  const MacTreeWords computed = native_align_and_sum(lhs_lanes, rhs_lanes, shift, zero_products);
  NativeBf16Result result;
  // `count` is read after the reduction, when one class per group is left, in the same order as
  // the computed words.
  for (size_t g = 0; g < products.count; ++g) {
    result.groups[g] = products.values[g];
    result.words[g] = products.values[g].output_word(computed[g]);
  }
  return result;
}

NativeBf16Result native_bf16_mac_tree(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, unsigned shift,
                                      uint8_t contraction_by_max) {
  Bf16Lanes lhs_lanes;
  Bf16Lanes rhs_lanes;
  native_bf16_detail::load_operands(lhs, rhs, shift, contraction_by_max, lhs_lanes, rhs_lanes);
  return native_bf16_detail::scalar_lanes(lhs_lanes, rhs_lanes, shift);
}

bool native_bf16_vectorized_supported() {
  static const bool supported = [] {
    // Fills in the processor data that the next query reads, which matters if the first call comes
    // before constructors have run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

NativeBf16Result native_bf16_mac_tree_best(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, unsigned shift,
                                           uint8_t contraction_by_max) {
  // A local static is initialised once, even with several threads calling; both forms share one
  // signature, so later calls go straight through the pointer.
  static const auto form = native_bf16_vectorized_supported() ? native_bf16_mac_tree_vectorized : native_bf16_mac_tree;
  return form(lhs, rhs, shift, contraction_by_max);
}

void native_bf16_block_words(const npu_ir_common::bf16* lhs, const npu_ir_common::bf16* rhs, size_t length,
                             size_t blocks, unsigned shift, size_t count, float* out) {
  static const bool vectorized = native_bf16_vectorized_supported();
  if (vectorized) return native_bf16_detail::vectorized_block_words(lhs, rhs, length, blocks, shift, count, out);
  // Zeroed once, outside the loop: each block overwrites the same first `length` lanes, so the
  // rest stay 0. `length` and `count` must fit the lanes and satisfy length = count x 2^shift, as
  // they do for fold_pieces, which passes a shape check_request accepted.
  Bf16Lanes lhs_lanes{};
  Bf16Lanes rhs_lanes{};
  for (size_t b = 0; b < blocks; ++b) {
    std::memcpy(lhs_lanes.data(), lhs + b * length, length * sizeof(uint16_t));
    std::memcpy(rhs_lanes.data(), rhs + b * length, length * sizeof(uint16_t));
    const MacTreeWords words = native_bf16_detail::scalar_lanes(lhs_lanes, rhs_lanes, shift).words;
    std::memcpy(out + b * count, words.data(), count * sizeof(float));
  }
}

}  // namespace npu_mac_tree
