/*
 * Reduces groups of products or values to f32 words by two routes. The MAC entry validates a raw
 * request, then mac_tree_impl classifies the operands, runs the sum or maximum path and merges
 * each group's class with its computed word. custom_float_adder_tree handles four values in one
 * loop, using the shared alignment and normalisation. Bad requests to the MAC entry come back as
 * errors, while a failed internal check panics.
 */
#include "npu-virtual-platform/fused_multiply_adder_tree.h"

#include <algorithm>
#include <bit>

#include "base/panic.h"

namespace npu_virtual_platform {

namespace {

// Stops at the shortest of the three lengths, because the maximum path may return kBf16ArrayWidth
// words whatever the number of groups. Outputs past that count stay untouched, and bit_cast keeps
// each word's exact bits.
void merge(std::span<const SpecialValue> specials, std::span<const uint32_t> computed, MacTreeOutput& output) {
  const size_t count = std::min({specials.size(), computed.size(), kFpAccWidth});
  for (size_t i = 0; i < count; ++i) output[i] = std::bit_cast<float>(specials[i].output_word(computed[i]));
}

}  // namespace

template <MacType Type>
void FloatingPointMacTree::mac_tree_impl(int contraction_by_max, std::span<const uint16_t> lhs,
                                         std::span<const uint16_t> rhs, unsigned shift, MacTreeOutput& output,
                                         bool fp_ieee_nan_multiplication,
                                         FxpShiftRoundingMode fxp_shift_rounding_mode) {
  const SpecialValuePass specials =
      special_value_pass<Type>(contraction_by_max, lhs, rhs, shift, fp_ieee_nan_multiplication);
  const size_t products = lhs.size() * mac_type_info(Type).elements_per_word;
  const size_t output_size = products >> shift;
  if (specials.groups.count != output_size) {
    base::panic_assertion_failed("special_value_result.size() == output_size");
  }
  const ZeroProductMask mask = specials.zero_product_mask.resized(products);
  if (contraction_by_max != 0) {
    const MaxPathResult result = mac_max_path<Type>(lhs, rhs, shift);
    if (result.count != output_size && result.count != kBf16ArrayWidth) {
      base::panic_assertion_failed("result.size() == output_size || result.size() == bf16_array_width");
    }
    merge(specials.groups.view(), std::span(result.words.data(), result.count), output);
  } else {
    const MacTreeWords words = mac_sum_path<Type>(lhs, rhs, mask, shift, fxp_shift_rounding_mode);
    merge(specials.groups.view(), words, output);
  }
}

template <MacType Type>
base::Result<void, MacTreeError> mac_tree_entry(const uint16_t* lhs, const uint16_t* rhs, int64_t count,
                                                MacTreeOutput& output, uint8_t shift, uint8_t contraction_by_max,
                                                bool fp_ieee_nan_multiplication, uint8_t fxp_shift_rounding_mode) {
  namespace e = mac_tree_error;
  // This must come before the cast to size_t, where -1 would become a huge length. A count of 0
  // passes the next check even with null operands.
  if (count < 0) return base::unexpected(e::NegativeWordCount{count});
  if (count > 0 && (lhs == nullptr || rhs == nullptr)) return base::unexpected(e::NullOperand{count});
  const auto words = static_cast<size_t>(count);
  if (words > kMaxWords) return base::unexpected(e::InputTooLong{words, kMaxWords});
  if (fxp_shift_rounding_mode >= kRoundingModeCount) {
    return base::unexpected(e::UnknownRoundingMode{fxp_shift_rounding_mode});
  }
  const size_t products = words * mac_type_info(Type).elements_per_word;
  // Testing shift first bounds the shift of size_t{1}. For 32 products, shift 5 gives one group,
  // while shift 6 leaves 32 % 64 = 32 and is refused.
  if (shift >= 7 || products % (size_t{1} << shift) != 0) return base::unexpected(e::GroupsDoNotTile{products, shift});
  FloatingPointMacTree::mac_tree_impl<Type>(contraction_by_max, std::span(lhs, words), std::span(rhs, words), shift,
                                            output, fp_ieee_nan_multiplication,
                                            static_cast<FxpShiftRoundingMode>(fxp_shift_rounding_mode));
  return {};
}

#define VL_MAC_TREE_INSTANCES(TYPE)                                                                                  \
  template void FloatingPointMacTree::mac_tree_impl<TYPE>(int, std::span<const uint16_t>, std::span<const uint16_t>, \
                                                          unsigned, MacTreeOutput&, bool, FxpShiftRoundingMode);     \
  template base::Result<void, MacTreeError> mac_tree_entry<TYPE>(const uint16_t*, const uint16_t*, int64_t,          \
                                                                 MacTreeOutput&, uint8_t, uint8_t, bool, uint8_t);

// The templates are defined in this source file, so each MacType needs an instantiation here for
// the header's entry pointers to link.
VL_MAC_TREE_INSTANCES(MacType::E4m3)
VL_MAC_TREE_INSTANCES(MacType::E5m2)
VL_MAC_TREE_INSTANCES(MacType::Bf16)

std::array<uint32_t, kNumVeFpMaxAccessWidth> custom_float_adder_tree(
    std::span<const uint32_t, kNumVeFpMaxAccessWidth> words, unsigned group_size, FxpShiftRoundingMode mode) {
  if (group_size == 0 || group_size > kNumVeFpMaxAccessWidth) {
    base::panic_assertion_failed("0 < group_size && group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
  }
  // A lone 1.0 has exponent 127 and significand 2^23, pre-shifted to 2^25 with 38 leading zeros,
  // so the result exponent is 127 - 38 + 38 = 127.
  constexpr int32_t kConstant = 38;  // 162 minus the two biases of one f32-layout value
  std::array<uint32_t, kNumVeFpMaxAccessWidth> out{};
  // A group size of 3 gives groups {0, 1, 2} and {3}; clamping end stops the last one at the
  // array's edge.
  for (size_t first = 0; first < kNumVeFpMaxAccessWidth; first += group_size) {
    const size_t end = std::min<size_t>(first + group_size, kNumVeFpMaxAccessWidth);
    uint32_t max_exponent = 0;
    // The maximum must be known before any term is aligned. It also keeps the unsigned difference
    // max_exponent - exponent from wrapping.
    for (size_t i = first; i < end; ++i) max_exponent = std::max(max_exponent, words[i] >> 23 & 0xFF);
    // The fold starts from +0, so a group of negative zeros alone gives +0.
    SpecialValue special = SpecialValue::of(SpecialClass::Zero, false);
    int64_t sum = 0;
    bool sticky = false;
    for (size_t i = first; i < end; ++i) {
      const uint32_t word = words[i];
      special = add_special_values(special, custom_float_special_value(word));
      const uint32_t exponent = word >> 23 & 0xFF;
      // f32 subnormals count as 0 in the sum (their class stays Finite).
      const uint64_t significand = exponent != 0 ? (word & 0x7FFFFF) | 0x800000 : 0;
      const AlignedTerm term =
          align_term((word >> 31) != 0, significand, max_exponent - exponent, kVectorEngineAdderRow, mode);
      // Each term stays below 2^26 in magnitude after the pre-shift, so four stay below 2^28 and
      // the leading bit is at most bit 27, the row's leading_one.
      sum += term.value;
      sticky = sticky || term.sticky;
    }
    out[first / group_size] =
        special.output_word(normalise_group(sum, sticky, max_exponent, kVectorEngineAdderRow, kConstant));
  }
  return out;
}

}  // namespace npu_virtual_platform
