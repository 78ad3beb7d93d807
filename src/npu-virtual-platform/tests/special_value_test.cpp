// The classes of elements, products and groups, and the special-value pass of one tree.
#include "npu-virtual-platform/special_value.h"

#include <gtest/gtest.h>

#include <vector>

#include "npu-virtual-platform/mac_tree_stages.h"

namespace npu_virtual_platform {
namespace {

using C = SpecialClass;

// The sign defaults to positive, so a table entry without a flag expects a positive value.
SpecialValue sv(C special_class, bool negative = false) { return SpecialValue::of(special_class, negative); }

// E4M3 has no infinities: 0x78 and 0x7E have every exponent bit set yet stay Finite, and only a
// full mantissa as well, 0x7F or 0xFF, is NaN. bf16 subnormals count as Zero with their sign, so
// 0x807F gives -0, while 0x0080, the smallest normal, is Finite.
TEST(SpecialValue, ClassifiersKeepTheSignInEveryClass) {
  const struct {
    // The 8-bit and bf16 classifiers share this signature, so one table serves them; the f32
    // classifier takes a wider word and is checked after the loop.
    SpecialValue (*classify)(uint16_t);
    uint16_t element;
    SpecialValue expected;
  } cases[] = {
      {e4m3_special_value, 0x00, sv(C::Zero)},           {e4m3_special_value, 0x80, sv(C::Zero, true)},
      {e4m3_special_value, 0x01, sv(C::Finite)},         {e4m3_special_value, 0x7E, sv(C::Finite)},
      {e4m3_special_value, 0x78, sv(C::Finite)},         {e4m3_special_value, 0x7F, sv(C::NaN)},
      {e4m3_special_value, 0xFF, sv(C::NaN, true)},      {e5m2_special_value, 0x7C, sv(C::Infinity)},
      {e5m2_special_value, 0xFC, sv(C::Infinity, true)}, {e5m2_special_value, 0x7D, sv(C::NaN)},
      {e5m2_special_value, 0x83, sv(C::Finite, true)},   {e5m2_special_value, 0x80, sv(C::Zero, true)},
      {bf16_special_value, 0x0001, sv(C::Zero)},         {bf16_special_value, 0x807F, sv(C::Zero, true)},
      {bf16_special_value, 0x0080, sv(C::Finite)},       {bf16_special_value, 0xFF80, sv(C::Infinity, true)},
      {bf16_special_value, 0x7F81, sv(C::NaN)},          {bf16_special_value, 0x7F7F, sv(C::Finite)},
  };
  for (const auto& [classify, element, expected] : cases) EXPECT_EQ(classify(element), expected) << element;
  EXPECT_EQ(custom_float_special_value(0x00000001), sv(C::Finite));  // f32 subnormals are not zeros
  EXPECT_EQ(custom_float_special_value(0x80000000), sv(C::Zero, true));
  EXPECT_EQ(custom_float_special_value(0xFF800000), sv(C::Infinity, true));
  EXPECT_EQ(custom_float_special_value(0x7FC00000), sv(C::NaN));
}

// Without a NaN factor the result's sign is the exclusive or of the factors' signs, even for the
// NaN that IEEE makes of -0 x infinity. A NaN factor clears the sign: +0 x -NaN and -NaN x -0 both
// give +0 where zero wins.
TEST(SpecialValue, ProductRulesOfBothTables) {
  const struct {
    SpecialValue lhs, rhs, zero_wins, ieee;
  } cases[] = {
      {sv(C::Zero), sv(C::NaN, true), sv(C::Zero), sv(C::NaN)},
      {sv(C::NaN, true), sv(C::Zero, true), sv(C::Zero), sv(C::NaN)},
      {sv(C::Zero, true), sv(C::Infinity), sv(C::Zero, true), sv(C::NaN, true)},
      {sv(C::Infinity, true), sv(C::Zero), sv(C::Zero, true), sv(C::NaN, true)},
      {sv(C::Finite, true), sv(C::Zero), sv(C::Zero, true), sv(C::Zero, true)},
      {sv(C::Finite, true), sv(C::Infinity, true), sv(C::Infinity), sv(C::Infinity)},
      {sv(C::Finite, true), sv(C::NaN), sv(C::NaN), sv(C::NaN)},
      {sv(C::Finite, true), sv(C::Finite), sv(C::Finite, true), sv(C::Finite, true)},
      {sv(C::Infinity), sv(C::NaN, true), sv(C::NaN), sv(C::NaN)},
  };
  for (const auto& [lhs, rhs, zero_wins, ieee] : cases) {
    EXPECT_EQ(product_special_value(lhs, rhs, false), zero_wins) << lhs.word << " x " << rhs.word;
    EXPECT_EQ(product_special_value(lhs, rhs, true), ieee) << lhs.word << " x " << rhs.word;
  }
}

// A Finite sum carries no sign of its own: -0 plus a negative Finite expects plain Finite, because
// the sign of such a group comes from the computed word.
TEST(SpecialValue, AdditionAndMaximumRules) {
  const struct {
    SpecialValue a, b, sum;
  } cases[] = {
      {sv(C::Zero, true), sv(C::Zero, true), sv(C::Zero, true)},
      {sv(C::Zero, true), sv(C::Zero), sv(C::Zero)},
      {sv(C::Infinity), sv(C::Infinity, true), sv(C::NaN)},
      {sv(C::Infinity), sv(C::NaN, true), sv(C::NaN)},
      {sv(C::Finite), sv(C::Infinity, true), sv(C::Infinity, true)},
      {sv(C::Zero, true), sv(C::Finite, true), sv(C::Finite)},
  };
  for (const auto& [a, b, sum] : cases) EXPECT_EQ(add_special_values(a, b), sum) << a.word << " + " << b.word;
  EXPECT_EQ(max_special_values(sv(C::Finite), sv(C::NaN, true)), sv(C::NaN));
  // The maximum of -infinity and a zero is classed Finite, not Zero, so the computed word supplies
  // the output. The sign stays negative here only because both inputs are negative; the +0 below
  // clears it.
  EXPECT_EQ(max_special_values(sv(C::Infinity, true), sv(C::Zero, true)), sv(C::Finite, true));
  EXPECT_EQ(max_special_values(sv(C::Infinity, true), sv(C::Zero)), sv(C::Finite));
}

// Only Finite lets the computed word through. The other classes replace it, and NaN drops its
// sign: a negative one still gives 0x7FC00000.
TEST(SpecialValue, OutputWordOfEachClass) {
  EXPECT_EQ(sv(C::Zero, true).output_word(0x3F800000), 0x80000000U);
  EXPECT_EQ(sv(C::Finite, true).output_word(0x3F800000), 0x3F800000U);
  EXPECT_EQ(sv(C::Infinity, true).output_word(0), 0xFF800000U);
  EXPECT_EQ(sv(C::NaN, true).output_word(0), 0x7FC00000U);
}

// Copies the groups out, so the result stays valid when the pass is a temporary, and comparing
// vectors checks the number of groups too.
std::vector<SpecialValue> groups(const SpecialValuePass& pass) {
  return {pass.groups.view().begin(), pass.groups.view().end()};
}

TEST(SpecialValuePass, SumPerProductAndPerGroupWithTheZeroMask) {
  // E4M3 elements 0x80 (-0), 0x38 (1.0), 0x7F (NaN), 0x01 against 0x38, 0x38, 0x00, 0xB8 (-1.0).
  const uint16_t lhs[] = {0x3880, 0x017F};
  const uint16_t rhs[] = {0x3838, 0xB800};
  // The first argument 0 selects sums and the fourth is the base-2 logarithm of the group size, so
  // each product is its own group here.
  const SpecialValuePass per_product = special_value_pass<MacType::E4m3>(0, lhs, rhs, 0, false);
  EXPECT_EQ(groups(per_product), (std::vector{sv(C::Zero, true), sv(C::Finite), sv(C::Zero), sv(C::Finite, true)}));
  // Bits 0 and 2 mark the Zero products -0 x 1.0 and NaN x 0; the length is 64 although only four
  // products exist.
  EXPECT_EQ(per_product.zero_product_mask, (ZeroProductMask{0b0101, 64}));
  // A zero product beside a finite one leaves the group Finite; IEEE makes 0 x NaN a NaN.
  EXPECT_EQ(groups(special_value_pass<MacType::E4m3>(0, lhs, rhs, 1, false)),
            (std::vector{sv(C::Finite), sv(C::Finite)}));
  EXPECT_EQ(groups(special_value_pass<MacType::E4m3>(0, lhs, rhs, 1, true)), (std::vector{sv(C::Finite), sv(C::NaN)}));
  // Under IEEE rules product 2 is NaN instead of Zero, so its bit leaves the mask and only bit 0
  // remains.
  EXPECT_EQ(special_value_pass<MacType::E4m3>(0, lhs, rhs, 1, true).zero_product_mask, (ZeroProductMask{0b0001, 64}));
  // E5M2 infinity times 1.0 is an infinity, which E4M3 elements never are.
  const uint16_t infinity[] = {0x7C};
  // The high bytes are zero, so the word's second product is 0 x 0; only group 0 is compared.
  const uint16_t one[] = {0x3C};
  EXPECT_EQ(groups(special_value_pass<MacType::E5m2>(0, infinity, one, 0, false))[0], sv(C::Infinity));
}

TEST(SpecialValuePass, MaximumIgnoresMaskedElements) {
  // bf16: a NaN that does not take part (rhs word 0) is Finite; one that does makes the group NaN.
  const uint16_t lhs[] = {0x7FC0, 0xBF80, 0x7FC0, 0x3F80};
  // For the maximum these words are masks, not numbers: 0x8000 would be -0 in bf16, yet it lets
  // its NaN take part.
  const uint16_t rhs[] = {0x0000, 0x0001, 0x8000, 0x0001};
  const SpecialValuePass pass = special_value_pass<MacType::Bf16>(1, lhs, rhs, 1, false);
  EXPECT_EQ(groups(pass), (std::vector{sv(C::Finite), sv(C::NaN)}));
  // As a product, rhs word 0 would give a Zero and set a mask bit; the maximum leaves the mask
  // empty.
  EXPECT_EQ(pass.zero_product_mask.bits, 0U);
}

}  // namespace
}  // namespace npu_virtual_platform
