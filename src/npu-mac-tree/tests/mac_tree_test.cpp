// The host interface: request checks, worked values, the native bf16 path against the
// general pass and its scalar form against the vectorised one, and the adder tree's host
// function.
#include "npu-mac-tree/mac_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-mac-tree/native_bf16.h"

namespace npu_mac_tree {
namespace {

using npu_ir_common::bf16;
using npu_ir_common::f8_e4;
using npu_ir_common::f8_e5;
using Mode = FxpShiftRoundingMode;

// Operands are given as raw bit patterns so that NaNs, subnormals and signed zeros can be named
// exactly. The list is uint16_t to serve both the FP8 types and bf16; the cast is needed because
// the braces would reject a narrowing conversion to an FP8 code.
template <class T>
std::vector<T> elements(std::initializer_list<uint16_t> codes) {
  std::vector<T> out;
  for (const uint16_t code : codes) out.push_back(T{static_cast<decltype(T::bits)>(code)});
  return out;
}

// Results come back as bit patterns, since comparing floats would treat +0 and -0 as equal and a
// NaN as unequal to itself. A refused request records a failure and yields an empty vector: the
// `&& result` in the loop keeps the error case from being dereferenced, and the caller's
// comparison then fails as well.
template <class T>
std::vector<uint32_t> words(const std::vector<T>& lhs, const std::vector<T>& rhs, size_t output_len,
                            MacTreeOptions options = {}) {
  const auto result = mac_tree<T>(lhs, rhs, output_len, options);
  if (!result) ADD_FAILURE() << fmt::format("{}", result.error());
  std::vector<uint32_t> out;
  for (size_t i = 0; i < output_len && result; ++i) out.push_back(std::bit_cast<uint32_t>((*result)[i]));
  return out;
}

// Only the three lengths matter here, so the operands keep their default elements. Acceptance is
// turned into a string of its own, which lets one table column hold both accepted requests and
// exact error messages.
template <class T>
std::string refusal(size_t lhs_len, size_t rhs_len, size_t output_len) {
  const std::vector<T> lhs(lhs_len);
  const std::vector<T> rhs(rhs_len);
  const auto result = mac_tree<T>(lhs, rhs, output_len, {});
  return result ? "<accepted>" : fmt::format("{}", result.error());
}

TEST(MacTreeHost, RequestChecks) {
  const std::string kMismatch = "assertion `left == right` failed\n  left: 3\n right: 4";
  const std::string kZero = "assertion `left != right` failed\n  left: 0\n right: 0";
  const std::string kNotPowerOfTwo = "assertion failed: ratio.is_power_of_two()";
  const std::string kNotMultiple = "the input length 10 is not a multiple of output_len 4";
  const auto too_long = [](size_t capacity, size_t len) {
    return fmt::format("the MAC tree takes at most {} elements per operand, got {}", capacity, len);
  };
  // Several rows break more than one rule and so pin the order of the checks. Length 66 with 4
  // outputs exceeds both capacities but is reported as not a multiple; 65 with 1 output is
  // reported for its ratio of 65, and 33 with 33 outputs for output_len. Capacity is reported only
  // once the ratio is valid, as for 96 / 3 = 32. Reordering the checks in mac_tree changes these
  // messages.
  const struct {
    size_t lhs, rhs, output_len;
    std::string fp8, bf16;
  } cases[] = {
      {8, 8, 2, "<accepted>", "<accepted>"},
      {3, 4, 1, kMismatch, kMismatch},
      {8, 8, 0, kZero, kZero},
      {33, 33, 33, "assertion failed: output_len <= FP_ACC_WIDTH", "assertion failed: output_len <= FP_ACC_WIDTH"},
      {40, 40, 0, kZero, kZero},
      {66, 66, 4, "the input length 66 is not a multiple of output_len 4",
       "the input length 66 is not a multiple of output_len 4"},
      {10, 10, 4, kNotMultiple, kNotMultiple},
      {12, 12, 4, kNotPowerOfTwo, kNotPowerOfTwo},
      {0, 0, 1, kNotPowerOfTwo, kNotPowerOfTwo},
      {64, 64, 1, "<accepted>", too_long(32, 64)},
      {65, 65, 1, kNotPowerOfTwo, kNotPowerOfTwo},
      {96, 96, 3, too_long(64, 96), too_long(32, 96)},
      {128, 128, 2, too_long(64, 128), too_long(32, 128)},
  };
  // Both FP8 formats share one expected column because their capacity is 64 elements; bf16 has its
  // own because it holds 32, which is why 64 elements in one output pass for FP8 and are refused
  // for bf16.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal<f8_e4>(c.lhs, c.rhs, c.output_len), c.fp8) << c.lhs << " " << c.output_len;
    EXPECT_EQ(refusal<f8_e5>(c.lhs, c.rhs, c.output_len), c.fp8) << c.lhs << " " << c.output_len;
    EXPECT_EQ(refusal<bf16>(c.lhs, c.rhs, c.output_len), c.bf16) << c.lhs << " " << c.output_len;
  }
  // An unknown rounding mode from a corrupted record is refused too.
  const std::vector<f8_e4> x(2);
  // Two elements in one output satisfy every length rule, so the rounding mode is the only thing
  // left to refuse.
  const auto bad = mac_tree<f8_e4>(x, x, 1, {.fxp_shift_rounding_mode = static_cast<Mode>(7)});
  EXPECT_EQ(fmt::format("{}", bad.error()), "unknown fxp_shift_rounding_mode 7");
}

TEST(MacTreeHost, WorkedValues) {
  // 448 x 448 and 2^-9 x 2^-9 exactly; E5M2 1.0 x 1.0 as E4M3 gives it.
  EXPECT_EQ(words(elements<f8_e4>({0x7E}), elements<f8_e4>({0x7E}), 1), std::vector<uint32_t>{0x48440000});
  // Checks the constant itself: exponent field 144 gives 2^17 and the mantissa 1.53125, and 131072
  // x 1.53125 = 200704 = 448 x 448.
  EXPECT_EQ(std::bit_cast<float>(0x48440000), 200704.0F);
  EXPECT_EQ(words(elements<f8_e4>({0x01}), elements<f8_e4>({0x01}), 1), std::vector<uint32_t>{0x36800000});
  EXPECT_EQ(std::bit_cast<float>(0x36800000), 0x1p-18F);
  EXPECT_EQ(words(elements<f8_e5>({0x3C}), elements<f8_e5>({0x3C}), 1), std::vector<uint32_t>{0x3F800000});
  EXPECT_EQ(words(elements<f8_e4>({0x38}), elements<f8_e4>({0x38}), 1), std::vector<uint32_t>{0x3F800000});
  // E5M2: 2^-16 x 2^-16 exactly; 57344^2 exactly.
  EXPECT_EQ(words(elements<f8_e5>({0x01}), elements<f8_e5>({0x01}), 1), std::vector<uint32_t>{0x2F800000});
  // 57344 is 1.75 x 2^15, so its square needs only a few significant bits and the float product on
  // the right is exact too.
  EXPECT_EQ(std::bit_cast<float>(words(elements<f8_e5>({0x7B}), elements<f8_e5>({0x7B}), 1)[0]), 57344.0F * 57344.0F);
  // len 8 in two outputs of four products; len 3 in three outputs (the odd element's word is padded).
  EXPECT_EQ(words(elements<f8_e4>({0x38, 0x38, 0x38, 0x38, 0x40, 0x40, 0x40, 0xC0}),
                  elements<f8_e4>({0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0x38}), 2),
            (std::vector<uint32_t>{0x40800000, 0x40800000}));
  // With as many outputs as elements the ratio is 1, so nothing is added: 1, 2 and -4 times 1 each
  // come out in their own position.
  EXPECT_EQ(words(elements<f8_e4>({0x38, 0x40, 0xC8}), elements<f8_e4>({0x38, 0x38, 0x38}), 3),
            (std::vector<uint32_t>{0x3F800000, 0x40000000, 0xC0800000}));
  // bf16: the largest finite value squared overflows, the smallest normal squared flushes.
  EXPECT_EQ(words(elements<bf16>({0x7F7F}), elements<bf16>({0x7F7F}), 1), std::vector<uint32_t>{0x7F800000});
  // 2^-126 squared is 2^-252, far below the smallest normal f32, and the flushed result keeps the
  // product's positive sign.
  EXPECT_EQ(words(elements<bf16>({0x0080}), elements<bf16>({0x0080}), 1), std::vector<uint32_t>{0x00000000});
  // The native path: 0 x infinity is a zero; opposite infinities in one group are NaN.
  EXPECT_EQ(words(elements<bf16>({0x0000, 0x3F80}), elements<bf16>({0x7F80, 0x3F80}), 1),
            std::vector<uint32_t>{0x3F800000});
  EXPECT_EQ(words(elements<bf16>({0x7F80, 0xFF80}), elements<bf16>({0x3F80, 0x3F80}), 1),
            std::vector<uint32_t>{0x7FC00000});
}

TEST(MacTreeHost, AdderTreeHostFunction) {
  const auto sum = [](std::vector<float> values, unsigned group_size, uint8_t mode) {
    return ve_fp_adder_tree(values, group_size, mode).value();
  };
  // 16777216 + 1.25 by rounding mode: AwayFromZero, ToNearestEven, KeepSticky.
  EXPECT_EQ(sum({16777216.0F, 1.25F, 0, 0}, 2, 0), (std::vector<float>{16777218.0F, 0, 0, 0}));
  // 2^24 has exponent field 151, so the alignment quantum is 2^(151 - 152) = 0.5 and 1.25 is 2.5
  // quanta. AwayFromZero makes that 3, giving 16777217.5, which rounds up to 16777218.
  // ToNearestEven makes it 2, giving 16777217, a tie between neighbouring floats that goes to the
  // even 16777216.
  EXPECT_EQ(sum({16777216.0F, 1.25F, 0, 0}, 2, 1), (std::vector<float>{16777216.0F, 0, 0, 0}));
  // KeepSticky also cuts 2.5 quanta to 2, but the sticky flag remembers the lost half, so the sum
  // counts as just above the tie and rounds up.
  EXPECT_EQ(sum({16777216.0F, 1.25F, 0, 0}, 2, 2), (std::vector<float>{16777218.0F, 0, 0, 0}));
  EXPECT_EQ(sum({1, 1, 1, 1}, 4, 0), (std::vector<float>{4, 0, 0, 0}));
  // Each call below breaks one rule and keeps the others, so the message identifies the check that
  // refused it. Modes 0 to 2 exist, which makes 3 the first unknown one.
  const auto refusal = [](size_t len, unsigned group_size, uint8_t mode) {
    const auto result = ve_fp_adder_tree(std::vector<float>(len), group_size, mode);
    return result ? std::string("<accepted>") : fmt::format("{}", result.error());
  };
  EXPECT_EQ(refusal(3, 1, 0), "assertion `left == right` failed\n  left: 3\n right: 4");
  EXPECT_EQ(refusal(4, 5, 0), "assertion failed: group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH");
  EXPECT_EQ(refusal(4, 0, 0), "the group size must be positive");
  EXPECT_EQ(refusal(4, 4, 3), "unknown fxp_shift_rounding_mode 3");
}

// bf16 operands with values of every class, and many within a few binades.
std::vector<uint16_t> random_bf16(std::mt19937_64& rng, size_t count) {
  const uint16_t extremes[] = {0x0000, 0x8000, 0x0001, 0x7F7F, 0xFF7F, 0x0080, 0x7F80, 0xFF80, 0x7FC0, 0x3F80};
  // At most 249, so with the offset of up to 3 added below the exponent field stays under 255 and
  // these values are finite. Infinities and NaNs come from the other two cases.
  const auto binade = static_cast<uint16_t>(rng() % 250);
  std::vector<uint16_t> out(count);
  for (uint16_t& x : out) {
    const uint64_t draw = rng();
    switch (draw % 4) {
      case 0: x = static_cast<uint16_t>(draw >> 16); break;
      case 1: x = extremes[(draw >> 16) % std::size(extremes)]; break;
      // Half of the draws land here. The mask 0x807F keeps the sign and the seven mantissa bits
      // and leaves the exponent field to the binade; close exponents with mixed signs make
      // cancellation and rounding ties frequent.
      default: x = static_cast<uint16_t>((binade + (draw >> 16) % 4) << 7 | (draw >> 24 & 0x807F));
    }
  }
  return out;
}

TEST(NativeBf16, EqualsTheGeneralPassWithDefaultOptions) {
  std::mt19937_64 rng(0x4A7);
  for (int c = 0; c < 20000; ++c) {
    const unsigned shift = static_cast<unsigned>(rng() % 6);
    // The length is a power of two from one full group up to 32 elements, so no group is partial.
    // For shift 3 it is 8, 16 or 32, giving 1, 2 or 4 groups.
    const size_t len = size_t{1} << (shift + rng() % (6 - shift));
    const std::vector<uint16_t> lhs = random_bf16(rng, len);
    const std::vector<uint16_t> rhs = random_bf16(rng, len);
    MacTreeOutput general{};
    ASSERT_TRUE(npu_virtual_platform::mac_tree_entry_4(lhs.data(), rhs.data(), static_cast<int64_t>(len), general,
                                                       static_cast<uint8_t>(shift), 0, false, 0));
    const NativeBf16Result native = native_bf16_mac_tree(lhs, rhs, shift, 0);
    for (size_t g = 0; g < (len >> shift); ++g) {
      ASSERT_EQ(native.words[g], std::bit_cast<uint32_t>(general[g])) << fmt::format(
          "case {} group {} shift {}: {:04x} x {:04x}", c, g, shift, fmt::join(lhs, " "), fmt::join(rhs, " "));
    }
  }
}

TEST(NativeBf16, VectorisedEqualsScalarBitForBit) {
  if (!native_bf16_vectorized_supported()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(0x5CA1A);
  for (int c = 0; c < 50000; ++c) {
    const unsigned shift = static_cast<unsigned>(rng() % 6);
    // Any length from 0 to 32, unlike the test above: empty operands and groups that are only
    // partly filled must also agree. The whole results are compared, not just the words of
    // complete groups.
    const size_t len = rng() % 33;
    const std::vector<uint16_t> lhs = random_bf16(rng, len);
    const std::vector<uint16_t> rhs = random_bf16(rng, len);
    ASSERT_EQ(native_bf16_mac_tree_vectorized(lhs, rhs, shift, 0), native_bf16_mac_tree(lhs, rhs, shift, 0))
        << fmt::format("case {} shift {}: {:04x} x {:04x}", c, shift, fmt::join(lhs, " "), fmt::join(rhs, " "));
  }
}

// Consecutive requests, finite ones (the shorter vectorised path) and others, every length
// and shift: each request's words equal those of the scalar form alone.
TEST(NativeBf16, BlockWordsEqualTheScalarFormPerRequest) {
  std::mt19937_64 rng(0xB10C);
  for (int c = 0; c < 20000; ++c) {
    const unsigned shift = static_cast<unsigned>(rng() % 6);
    const size_t length = 1 + rng() % 32;
    const size_t blocks = 1 + rng() % 3;
    // The number of words wanted per request is drawn independently of length and shift, so it may
    // be smaller or larger than the number of groups the elements fill.
    const size_t count = 1 + rng() % 32;
    std::vector<uint16_t> lhs = random_bf16(rng, length * blocks);
    std::vector<uint16_t> rhs = random_bf16(rng, length * blocks);
    if (c % 2 == 0) {
      // No infinity or NaN: zeros, subnormals and signed zeros stay.
      for (std::vector<uint16_t>* operand : {&lhs, &rhs}) {
        // Clearing the top exponent bit turns field 255 into 127 and leaves sign and mantissa
        // alone: infinity 0x7F80 becomes 1.0 (0x3F80). Other values are untouched.
        for (uint16_t& x : *operand) x = (x & 0x7F80) == 0x7F80 ? x ^ 0x4000 : x;
      }
    }
    std::vector<bf16> lhs_codes(lhs.size());
    std::vector<bf16> rhs_codes(rhs.size());
    std::transform(lhs.begin(), lhs.end(), lhs_codes.begin(), [](uint16_t x) { return bf16{x}; });
    std::transform(rhs.begin(), rhs.end(), rhs_codes.begin(), [](uint16_t x) { return bf16{x}; });
    std::vector<float> words(blocks * count);
    // Requests lie back to back: request b reads its operands from b * length and writes its words
    // from b * count.
    native_bf16_block_words(lhs_codes.data(), rhs_codes.data(), length, blocks, shift, count, words.data());
    for (size_t b = 0; b < blocks; ++b) {
      const std::span<const uint16_t> lhs_block = std::span<const uint16_t>(lhs).subspan(b * length, length);
      const std::span<const uint16_t> rhs_block = std::span<const uint16_t>(rhs).subspan(b * length, length);
      // The scalar form sees only this request's elements, so a value leaking in from a
      // neighbouring request shows up as a mismatch.
      const NativeBf16Result scalar = native_bf16_mac_tree(lhs_block, rhs_block, shift, 0);
      for (size_t g = 0; g < count; ++g) {
        ASSERT_EQ(std::bit_cast<uint32_t>(words[b * count + g]), scalar.words[g])
            << fmt::format("case {} request {} word {} shift {}: {:04x} x {:04x}", c, b, g, shift,
                           fmt::join(lhs_block, " "), fmt::join(rhs_block, " "));
      }
    }
  }
}

TEST(NativeBf16, PaddingAndRefusals) {
  // 8 elements in groups of four: groups 2-7 hold padding products and are +0.
  const std::vector<uint16_t> ones(8, 0x3F80);
  const NativeBf16Result result = native_bf16_mac_tree(ones, ones, 2, 0);
  // Shift 2 splits 32 products into eight groups, so the ninth word compared lies past the last
  // group and must be 0 as well.
  EXPECT_EQ(std::vector(result.words.begin(), result.words.begin() + 9),
            (std::vector<uint32_t>{0x40800000, 0x40800000, 0, 0, 0, 0, 0, 0, 0}));
  // Unlike mac_tree, which returns an error, this function panics on what it does not take. Here
  // that is a last argument of 1; the other tests pass 0.
  EXPECT_EQ(base::testing::panic_message([&] { native_bf16_mac_tree(ones, ones, 0, 1); }), "not yet implemented");
  const std::vector<uint16_t> long_operand(33, 0x3F80);
  // One element more than the 32 it can hold, so the panic names index 32.
  EXPECT_EQ(base::testing::panic_message([&] { native_bf16_mac_tree(long_operand, long_operand, 0, 0); }),
            "index out of bounds: the len is 32 but the index is 32");
}

}  // namespace
}  // namespace npu_mac_tree
