// The multiplier array, the multiply-accumulate and maximum paths, and whole passes through
// the flat entry points.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-virtual-platform/fused_multiply_adder_tree.h"

namespace npu_virtual_platform {
namespace {

using base::testing::panic_message;
using M = FxpShiftRoundingMode;

constexpr uint32_t kCallerWord = 0x12345678;

struct Pass {
  int contraction_by_max = 0;
  bool ieee = false;
  M mode = M::AwayFromZero;
};

// The output words of one pass; words the pass leaves alone keep kCallerWord.
template <MacType Type>
std::vector<uint32_t> run(const std::vector<uint16_t>& lhs, const std::vector<uint16_t>& rhs, unsigned shift,
                          Pass pass = {}) {
  MacTreeOutput output;
  output.fill(std::bit_cast<float>(kCallerWord));
  const auto done = mac_tree_entry<Type>(lhs.data(), rhs.data(), static_cast<int64_t>(lhs.size()), output,
                                         static_cast<uint8_t>(shift), static_cast<uint8_t>(pass.contraction_by_max),
                                         pass.ieee, static_cast<uint8_t>(pass.mode));
  EXPECT_TRUE(done.has_value()) << fmt::format("{}", done.error());
  std::vector<uint32_t> words;
  for (const float x : output) words.push_back(std::bit_cast<uint32_t>(x));
  return words;
}

TEST(SharedMulArray, TwoLaneAndOneLaneProducts) {
  // Low bytes 0x08 (exponent 1, mantissa 0) x 0x01 (subnormal); high bytes 0x3B x 0x01.
  const uint32_t fetch[] = {make_e4m3_pair_word(0x3B08), make_e4m3_pair_word(0x7E7E)};
  const uint32_t reg[] = {make_e4m3_pair_word(0x0101), make_e4m3_pair_word(0xFE00)};
  const MulProducts two = SharedMulArray::mul<2>(fetch, reg, {});
  EXPECT_EQ(std::vector(two.fxp.begin(), two.fxp.begin() + 5), (std::vector<int64_t>{2048, 2816, 0, -50176, 0}));
  EXPECT_EQ(std::vector(two.exp.begin(), two.exp.begin() + 5), (std::vector<uint32_t>{2, 8, 16, 30, 0}));
  // A mask bit, and a mask shorter than the products, remove products.
  const MulProducts masked = SharedMulArray::mul<2>(fetch, reg, ZeroProductMask{0b0001, 3});
  EXPECT_EQ(std::vector(masked.fxp.begin(), masked.fxp.begin() + 4), (std::vector<int64_t>{0, 2816, 0, 0}));
  EXPECT_EQ(std::vector(masked.exp.begin(), masked.exp.begin() + 4), (std::vector<uint32_t>{0, 8, 16, 0}));

  const uint32_t one[] = {make_bf16_word(0x3F80)};
  const uint32_t minus_one[] = {make_bf16_word(0xBF80)};
  const MulProducts bf16 = SharedMulArray::mul<1>(one, minus_one, {});
  EXPECT_EQ(bf16.fxp[0], -16384);
  EXPECT_EQ(bf16.exp[0], 254U);

  const MulProducts empty = SharedMulArray::mul<2>({}, {}, {});
  EXPECT_EQ(empty.fxp, decltype(empty.fxp){});
  EXPECT_EQ(empty.exp, decltype(empty.exp){});
  EXPECT_EQ(panic_message([&] { SharedMulArray::mul<2>(fetch, one, {}); }),
            "assertion failed: fetch.size() == reg.size()");
}

TEST(MacTreePass, SumsGroupsOfProducts) {
  // Words of two E4M3 1.0 (0x38): groups of two give 2.0, groups of one 1.0 and 1.0.
  EXPECT_EQ(run<MacType::E4m3>({0x3838}, {0x3838}, 1)[0], 0x40000000U);
  const std::vector<uint32_t> single = run<MacType::E4m3>({0x3838}, {0x3838}, 0);
  EXPECT_EQ(std::vector(single.begin(), single.begin() + 3),
            (std::vector<uint32_t>{0x3F800000, 0x3F800000, kCallerWord}));
  // 32 words in groups of 32 products: two outputs, each 32 x 1.0.
  const std::vector<uint32_t> wide =
      run<MacType::E4m3>(std::vector<uint16_t>(32, 0x3838), std::vector<uint16_t>(32, 0x3838), 5);
  EXPECT_EQ(std::vector(wide.begin(), wide.begin() + 3), (std::vector<uint32_t>{0x42000000, 0x42000000, kCallerWord}));
  // 16 words in one group of 32 products: one output, the rest as the caller left it.
  const std::vector<uint32_t> one_group =
      run<MacType::E5m2>(std::vector<uint16_t>(16, 0x3C3C), std::vector<uint16_t>(16, 0xBCBC), 5);
  EXPECT_EQ(one_group[0], 0xC2000000U);
  EXPECT_EQ(std::vector(one_group.begin() + 1, one_group.end()), std::vector<uint32_t>(31, kCallerWord));
}

TEST(MacTreePass, SpecialGroupsOverrideTheComputedWord) {
  // +infinity beside 57344 x 57344: the computed word is meaningless, the group is +infinity.
  EXPECT_EQ(run<MacType::E5m2>({0x7B7C}, {0x7B3C}, 1)[0], 0x7F800000U);
  // +infinity and -infinity in one group: NaN.
  EXPECT_EQ(run<MacType::E5m2>({0xFC7C}, {0x3C3C}, 1)[0], 0x7FC00000U);
  // Products that are all negative zeros give -0; one positive zero among them gives +0.
  EXPECT_EQ(run<MacType::E4m3>({0x8080}, {0x3838}, 1)[0], 0x80000000U);
  EXPECT_EQ(run<MacType::E4m3>({0x0080}, {0x3838}, 1)[0], 0x00000000U);
  // Products that cancel exactly are a Finite group of +0.
  EXPECT_EQ(run<MacType::E4m3>({0xB838}, {0x3838}, 1)[0], 0x00000000U);
  // bf16: a subnormal factor makes a Zero product that adds nothing to its group.
  EXPECT_EQ(run<MacType::Bf16>({0x0001, 0x3F80}, {0x3F80, 0x3F80}, 1)[0], 0x3F800000U);
  // IEEE products: 0 x infinity is NaN; otherwise a zero factor wins.
  EXPECT_EQ(run<MacType::Bf16>({0x0000, 0x3F80}, {0x7F80, 0x3F80}, 1, {.ieee = true})[0], 0x7FC00000U);
  EXPECT_EQ(run<MacType::Bf16>({0x0000, 0x3F80}, {0x7F80, 0x3F80}, 1)[0], 0x3F800000U);
}

TEST(MacTreePass, ProductsFarBelowTheGroupMaximumByMode) {
  // bf16 1.0 + 2^-40 x -1.0: 41 below the maximum, beyond the cut-off. Only KeepSticky
  // notices it: the sum is 2^28 - 1 with the sticky flag, which truncates to 1 - 2^-24 and
  // rounds back to 1.0; -1.0 + 2^-40 gives magnitude 2^28 and stays -1.0.
  const std::vector<uint16_t> lhs = {0x3F80, 0x2B80};
  const std::vector<uint16_t> rhs = {0x3F80, 0xBF80};
  for (const M mode : {M::AwayFromZero, M::ToNearestEven, M::KeepSticky}) {
    EXPECT_EQ(run<MacType::Bf16>(lhs, rhs, 1, {.mode = mode})[0], 0x3F800000U) << static_cast<int>(mode);
  }
  // 1.0 + 1.5 x 2^-24: aligned to 1.5 units of 2^-24 before the final rounding.
  const std::vector<uint16_t> near = {0x3F80, 0x33C0};
  const std::vector<uint16_t> ones = {0x3F80, 0x3F80};
  EXPECT_EQ(run<MacType::Bf16>(near, ones, 1, {.mode = M::AwayFromZero})[0], 0x3F800001U);
  EXPECT_EQ(run<MacType::Bf16>(near, ones, 1, {.mode = M::ToNearestEven})[0], 0x3F800001U);
  EXPECT_EQ(run<MacType::Bf16>(near, ones, 1, {.mode = M::KeepSticky})[0], 0x3F800001U);
}

TEST(MacTreePass, ContractionByMaximum) {
  const Pass max{.contraction_by_max = 1};
  // E4M3: groups of two elements; the second group is masked out entirely and gives -infinity.
  const std::vector<uint32_t> e4m3 = run<MacType::E4m3>({0xB840, 0x7F7F}, {0x0101, 0x0000}, 1, max);
  EXPECT_EQ(std::vector(e4m3.begin(), e4m3.begin() + 2), (std::vector<uint32_t>{0x40000000, 0xFF800000}));
  // +0 ranks above -0 in either order; -0 with -0 stays -0; a NaN that takes part wins.
  EXPECT_EQ(run<MacType::E4m3>({0x0080}, {0x0101}, 1, max)[0], 0x00000000U);
  EXPECT_EQ(run<MacType::E4m3>({0x8000}, {0x0101}, 1, max)[0], 0x00000000U);
  EXPECT_EQ(run<MacType::E4m3>({0x8080}, {0x0101}, 1, max)[0], 0x80000000U);
  EXPECT_EQ(run<MacType::E4m3>({0x7F00}, {0x0101}, 1, max)[0], 0x7FC00000U);
  // E5M2: -infinity and -2^-14 give -2^-14.
  EXPECT_EQ(run<MacType::E5m2>({0x84FC}, {0x0101}, 1, max)[0], 0xB8800000U);
  // bf16: subnormals are flushed to the zero of their sign before the maximum.
  EXPECT_EQ(run<MacType::Bf16>({0x0001, 0xBF80}, {1, 1}, 1, max)[0], 0x00000000U);
  EXPECT_EQ(run<MacType::Bf16>({0x8001}, {1}, 0, max)[0], 0x80000000U);
  EXPECT_EQ(run<MacType::Bf16>({0x3F80, 0x4000}, {0, 0}, 1, max)[0], 0xFF800000U);
  const std::vector<uint32_t> three = run<MacType::Bf16>({1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1}, 1, max);
  EXPECT_EQ(std::vector(three.begin(), three.begin() + 4), (std::vector<uint32_t>{0, 0, 0, kCallerWord}));
  // 32 words in groups of one element: 64 values, of which the first 32 are outputs.
  std::vector<uint16_t> values(32);
  for (size_t k = 0; k < 32; ++k) values[k] = static_cast<uint16_t>(0x3830 + k);
  const std::vector<uint32_t> all = run<MacType::E4m3>(values, std::vector<uint16_t>(32, 0x0101), 0, max);
  EXPECT_EQ(all[0], 0x3F000000U);   // element 0: 0x30
  EXPECT_EQ(all[1], 0x3F800000U);   // element 1: 0x38
  EXPECT_EQ(all[30], 0x3FF00000U);  // element 30: 0x3F, the low byte of word 15
}

TEST(MacTreePass, EntryPointsRefuseWhatTheyCannotServe) {
  MacTreeOutput output{};
  const uint16_t words[33] = {};
  const auto refusal = [&](const uint16_t* lhs, int64_t count, uint8_t shift, uint8_t mode) {
    const auto done = mac_tree_entry_2(lhs, words, count, output, shift, 0, false, mode);
    return done ? std::string("<accepted>") : fmt::format("{}", done.error());
  };
  EXPECT_EQ(refusal(words, -1, 0, 0), "the word count -1 is negative");
  EXPECT_EQ(refusal(nullptr, 2, 0, 0), "an operand of 2 words has no data");
  EXPECT_EQ(refusal(nullptr, 0, 0, 0), "<accepted>");
  EXPECT_EQ(refusal(words, 33, 0, 0), "the MAC tree takes at most 32 elements per operand, got 33");
  EXPECT_EQ(refusal(words, 2, 0, 3), "unknown fxp_shift_rounding_mode 3");
  EXPECT_EQ(refusal(words, 3, 2, 0), "groups of 2^2 products do not tile 6 products");
  EXPECT_EQ(refusal(words, 32, 7, 0), "groups of 2^7 products do not tile 64 products");
  EXPECT_EQ(refusal(words, 32, 6, 0), "<accepted>");
}

TEST(CustomFloatAdderTree, GroupsOfFourValues) {
  const auto add = [](std::array<uint32_t, 4> words, unsigned group_size, M mode = M::AwayFromZero) {
    return custom_float_adder_tree(words, group_size, mode);
  };
  using W = std::array<uint32_t, 4>;
  EXPECT_EQ(add({0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000}, 4), (W{0x40800000, 0, 0, 0}));
  // Groups of one: normal values and infinities unchanged, NaN quiet, -0 and subnormals +0.
  EXPECT_EQ(add({0xC0490FDB, 0xFF800000, 0xFFC00001, 0x80000000}, 1), (W{0xC0490FDB, 0xFF800000, 0x7FC00000, 0}));
  EXPECT_EQ(add({0x00000001, 0x807FFFFF, 0x7F7FFFFF, 0}, 1), (W{0, 0, 0x7F7FFFFF, 0}));
  // 16777216 + 1.25: the alignment's rounding decides.
  EXPECT_EQ(add({0x4B800000, 0x3FA00000, 0, 0}, 2, M::AwayFromZero)[0], 0x4B800001U);
  EXPECT_EQ(add({0x4B800000, 0x3FA00000, 0, 0}, 2, M::ToNearestEven)[0], 0x4B800000U);
  EXPECT_EQ(add({0x4B800000, 0x3FA00000, 0, 0}, 2, M::KeepSticky)[0], 0x4B800001U);
  for (const M mode : {M::AwayFromZero, M::ToNearestEven, M::KeepSticky}) {
    EXPECT_EQ(add({0x4B800000, 0x3F800000, 0, 0}, 2, mode)[0], 0x4B800000U);
  }
  EXPECT_EQ(add({0x7F800000, 0xFF800000, 0x7F800000, 0x3F800000}, 2), (W{0x7FC00000, 0x7F800000, 0, 0}));
  EXPECT_EQ(add({0x3F800000, 0x40000000, 0x40400000, 0x40800000}, 3), (W{0x40C00000, 0x40800000, 0, 0}));
  EXPECT_EQ(panic_message([&] { add({}, 0); }),
            "assertion failed: 0 < group_size && group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
}

}  // namespace
}  // namespace npu_virtual_platform
