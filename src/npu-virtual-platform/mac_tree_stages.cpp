#include "npu-virtual-platform/mac_tree_stages.h"

#include <algorithm>

#include "base/panic.h"

namespace npu_virtual_platform {

namespace {

template <MacType Type>
constexpr unsigned kLanes = mac_type_info(Type).elements_per_word;

// The multiplier array's refusal of more than 32 words, for the sum path's own arrays.
template <MacType Type>
void check_word_count(size_t words) {
  if (words <= kMaxWords) return;
  base::panic_assertion_failed(kLanes<Type> == 2 ? "output_array_width <= fp8_array_width"
                                                 : "output_array_width <= bf16_array_width");
}

}  // namespace

template <MacType Type>
SpecialValuePass special_value_pass(int contraction_by_max, std::span<const uint16_t> lhs,
                                    std::span<const uint16_t> rhs, unsigned shift, bool ieee) {
  static constexpr MacTypeInfo kInfo = mac_type_info(Type);
  const size_t count = std::min({lhs.size() * kLanes<Type>, rhs.size() * kLanes<Type>, kMaxProducts});
  SpecialValuePass pass;
  pass.groups.count = count;
  if (contraction_by_max != 0) {
    for (size_t i = 0; i < count; ++i) {
      pass.groups.values[i] = element_at<Type>(rhs, i) != 0 ? kInfo.classify(element_at<Type>(lhs, i))
                                                            : SpecialValue::of(SpecialClass::Finite, false);
    }
    reduce_pairwise(pass.groups, shift, max_special_values);
    return pass;
  }
  SpecialMasks masks;
  for (size_t i = 0; i < count; ++i) {
    const SpecialValue product =
        product_special_value(kInfo.classify(element_at<Type>(lhs, i)), kInfo.classify(element_at<Type>(rhs, i)), ieee);
    pass.groups.values[i] = product;
    masks.add(i, product);
  }
  pass.zero_product_mask.bits = masks.zero;
  // Groups of one are the products themselves; larger groups by their members' classes,
  // which is what the addition rule gives level by level.
  if (shift == 0) return pass;
  const GroupSpecialMasks groups(masks, shift);
  pass.groups.count = count >> shift;
  for (size_t g = 0; g < pass.groups.count; ++g) pass.groups.values[g] = groups.at(g << shift);
  return pass;
}

template <MacType Type>
MacTreeWords mac_sum_path(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, ZeroProductMask mask,
                          unsigned shift, FxpShiftRoundingMode mode) {
  static constexpr MacTypeInfo kInfo = mac_type_info(Type);
  check_word_count<Type>(lhs.size());
  check_word_count<Type>(rhs.size());
  std::array<uint32_t, kMaxWords> fetch{};
  std::array<uint32_t, kMaxWords> reg{};
  for (size_t k = 0; k < lhs.size(); ++k) fetch[k] = kInfo.build_word(lhs[k]);
  for (size_t k = 0; k < rhs.size(); ++k) reg[k] = kInfo.build_word(rhs[k]);
  const MulProducts products =
      SharedMulArray::mul<kLanes<Type>>(std::span(fetch.data(), lhs.size()), std::span(reg.data(), rhs.size()), mask);
  const size_t count = std::min(kLanes<Type> * lhs.size(), kMaxProducts);
  const size_t group = size_t{1} << shift;
  const size_t outputs = std::min({count >> shift, (count + group - 1) / group, kFpAccWidth});
  MacTreeWords words{};
  // One loop per rounding mode, chosen once.
  const auto sum_groups = [&]<FxpShiftRoundingMode Mode>() {
    for (size_t g = 0; g < outputs; ++g) {
      const size_t first = g * group;
      const size_t end = std::min(first + group, count);
      const uint32_t max_exponent = *std::max_element(products.exp.begin() + first, products.exp.begin() + end);
      int64_t sum = 0;
      bool sticky = false;
      for (size_t i = first; i < end; ++i) {
        // |fxp| < 2^16, so bit 16 is the sign.
        const int64_t fxp = products.fxp[i];
        const bool negative = (fxp >> 16 & 1) != 0;
        const AlignedTerm term = align_term(negative, static_cast<uint64_t>(negative ? -fxp : fxp),
                                            max_exponent - products.exp[i], kMacAdderRow, Mode);
        sum += term.value;
        sticky = sticky || term.sticky;
      }
      words[g] = normalise_group(sum, sticky, max_exponent, kMacAdderRow, kInfo.normalise_constant);
    }
  };
  using M = FxpShiftRoundingMode;
  switch (mode) {
    case M::AwayFromZero: sum_groups.template operator()<M::AwayFromZero>(); break;
    case M::ToNearestEven: sum_groups.template operator()<M::ToNearestEven>(); break;
    case M::KeepSticky: sum_groups.template operator()<M::KeepSticky>(); break;
  }
  return words;
}

// Taking the maximum over each group of 2^shift elements at once gives what the chip's pair
// step (the larger element of each FP8 word) followed by groups of 2^(shift - 1) gives: the
// order is total and equal patterns are the same value.
template <MacType Type>
MaxPathResult mac_max_path(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs, unsigned shift) {
  static constexpr MacTypeInfo kInfo = mac_type_info(Type);
  constexpr size_t kCapacity = kMaxWords * kLanes<Type>;
  // A run length of 2^31 or more does not fit the chip model's signed run counter.
  if (shift >= 31) base::panic_assertion_failed("chunk_size > 0");
  const size_t lhs_count = std::min(lhs.size() * kLanes<Type>, kCapacity);
  const size_t paired = std::min(lhs_count, rhs.size() * kLanes<Type>);
  std::array<uint16_t, kCapacity> values{};
  for (size_t i = 0; i < paired; ++i) {
    values[i] = element_at<Type>(rhs, i) == 0 ? uint16_t{0xFF80} : kInfo.max_value(element_at<Type>(lhs, i));
  }
  const size_t group = size_t{1} << shift;
  MaxPathResult result;
  result.count = std::min((lhs_count + group - 1) / group, kFpAccWidth);
  for (size_t g = 0; g < result.count; ++g) {
    const size_t first = g * group;
    const size_t end = std::min(first + group, lhs_count);
    uint16_t best = values[first];
    for (size_t i = first + 1; i < end; ++i) {
      if (bf16_above(values[i], best)) best = values[i];
    }
    result.words[g] = uint32_t{best} << 16;
  }
  return result;
}

VL_MAC_TREE_STAGE_INSTANCES(, MacType::E4m3)
VL_MAC_TREE_STAGE_INSTANCES(, MacType::E5m2)
VL_MAC_TREE_STAGE_INSTANCES(, MacType::Bf16)

}  // namespace npu_virtual_platform
