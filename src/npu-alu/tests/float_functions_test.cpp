/*
 * Pins down the edge behaviour of the scalar float functions: what happens to NaNs, signed zeros,
 * subnormals, infinities and ties. Many results are compared as bit patterns, because == treats
 * -0.0 and 0.0 as equal and never matches a NaN. The conversions to and from fixed point and bf16
 * each have their own rounding rule, so an expected value from one cannot be carried over to
 * another.
 */
#include "npu-alu/float_functions.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "base/testing/panic_message.h"
#include "npu-alu/bf16_rounding.h"
#include "npu_alu_test_support.h"

namespace npu_alu {
namespace {

using alu_test::bits;
using base::testing::panic_message;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::bit_cast<float>(0x7FC00000U);
const float kNegativeNan = std::bit_cast<float>(0xFFC00000U);

// Zeros keep their sign, but NaNs lose both sign and payload: 0xFFC00123 becomes 0x7FC00000.
// 0x00800000 is the smallest normal number and must pass unchanged.
TEST(FlushF32, SubnormalsToSignedZeroAndOneNan) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0x00000001, 0x00000000}, {0x807FFFFF, 0x80000000},
                                                 {0x00800000, 0x00800000}, {0xFFC00123, 0x7FC00000},
                                                 {0x7F800001, 0x7FC00000}, {0xFF800000, 0xFF800000}};
  for (const auto& [x, expected] : cases) EXPECT_EQ(bits(flush_f32(std::bit_cast<float>(x))), expected);
}

TEST(Activations, NanSignsAndSaturation) {
  // A NaN input gives 1.0 carrying the sign of the NaN, not a NaN.
  EXPECT_EQ(sigmoid(std::nan("")), 1.0);
  EXPECT_EQ(sigmoid(-std::nan("")), -1.0);
  EXPECT_EQ(sigmoid(std::numeric_limits<double>::infinity()), 1.0);
  EXPECT_EQ(sigmoid(-std::numeric_limits<double>::infinity()), 0.0);
  EXPECT_EQ(sigmoid(0.0), 0.5);
  EXPECT_EQ(bits(npu_alu::tanh(-0.0)), bits(0.0));
  EXPECT_TRUE(std::isnan(npu_alu::tanh(std::nan(""))));
  EXPECT_EQ(npu_alu::tanh(1000.0), 1.0);
  EXPECT_EQ(npu_alu::tanh(-1000.0), -1.0);
  // The expected value is (1 - e^-2x) / (e^-2x + 1) at x = 0.5, written in the same order so that
  // exact equality can hold. At -1000 that quotient alone would be infinity over infinity, yet
  // -1.0 is required.
  EXPECT_EQ(npu_alu::tanh(0.5), (1.0 - std::exp(-1.0)) / (std::exp(-1.0) + 1.0));
}

TEST(ExpF32Flushed, FlushesInputAndOutput) {
  EXPECT_EQ(exp_f32_flushed(std::bit_cast<float>(0x80000001U)), 1.0F);
  // e^-100 is about 3.7e-44, below the smallest normal float of about 1.2e-38, so the result is
  // flushed to +0.
  EXPECT_EQ(bits(exp_f32_flushed(-100.0F)), 0U);
  EXPECT_EQ(bits(exp_f32_flushed(kNegativeNan)), 0x7FC00000U);
}

// A zero factor makes the product zero even against infinity or NaN, and its sign still matters
// when c is -0.0: only a -0.0 product leaves -0.0. In the last row a product rounded on its own
// would be 1.0 and the sum 0, whereas a single rounding keeps -2^-46.
TEST(FmaF32, ZeroFactorRuleAndSingleRounding) {
  const struct {
    float a, b, c;
    uint32_t expected;
  } cases[] = {
      {0.0F, kInf, 1.0F, bits(1.0F)},
      {-0.0F, 2.0F, -0.0F, bits(-0.0F)},
      {0.0F, kNan, -0.0F, bits(0.0F)},
      {-0.0F, -2.0F, -0.0F, bits(0.0F)},
      {1.0F + 0x1p-23F, 1.0F - 0x1p-23F, -1.0F, bits(-0x1p-46F)},  // the exact product survives
  };
  for (const auto& [a, b, c, expected] : cases) EXPECT_EQ(bits(fma_f32(a, b, c)), expected) << a << " " << b;
  EXPECT_TRUE(std::isnan(fma_f32(1.0F, kNan, 2.0F)));
}

TEST(FixedPoint, ConversionsBothWays) {
  const struct {
    uint32_t width;
    float x;
    int32_t expected;
  } to_fixed[] = {
      {0, 0.5F, 1073741824}, {0, 1.0F, INT32_MAX},          {0, -1.0F, INT32_MIN}, {31, 2.5F, 3},
      {31, -2.5F, -3},       {31, kNegativeNan, INT32_MIN}, {31, kNan, INT32_MAX}, {5, -kInf, INT32_MIN},
  };
  for (const auto& [width, x, expected] : to_fixed) EXPECT_EQ(f32_to_fixed(width, x), expected) << width << " " << x;
  const struct {
    int32_t v;
    uint32_t width;
    float expected;
  } to_float[] = {{1073741824, 0, 0.5F},       {INT32_MIN, 0, -1.0F}, {16777217, 31, 16777216.0F},
                  {16777219, 31, 16777220.0F}, {0, 5, 0.0F},          {INT32_MIN, 7, -128.0F}};
  for (const auto& [v, width, expected] : to_float) {
    EXPECT_EQ(bits(fixed_to_f32(v, width)), bits(expected)) << v << " " << width;
  }
  EXPECT_EQ(panic_message([] { f32_to_fixed(32, 1.0F); }), "assertion failed: integer_width < 32");
  EXPECT_EQ(panic_message([] { fixed_to_f32(1, 32); }), "assertion failed: integer_width < 32");
}

// +0.0 ranks above -0.0 in either argument order, a NaN on either side wins, and subnormals are
// compared without flushing. A signalling NaN comes back with its quiet bit, 0x00400000, set.
TEST(F32Maximum, SignedZerosAndNans) {
  EXPECT_EQ(bits(f32_maximum(0.0F, -0.0F)), bits(0.0F));
  EXPECT_EQ(bits(f32_maximum(-0.0F, 0.0F)), bits(0.0F));
  EXPECT_EQ(bits(f32_maximum(-0.0F, -0.0F)), bits(-0.0F));
  EXPECT_EQ(f32_maximum(-kInf, kInf), kInf);
  EXPECT_EQ(f32_maximum(0x1p-149F, 0x1p-148F), 0x1p-148F);
  for (const auto& [a, b] : {std::pair{kNan, 1.0F}, {1.0F, kNan}, {kNan, -kInf}}) {
    EXPECT_TRUE(std::isnan(f32_maximum(a, b)));
  }
  const float signalling = std::bit_cast<float>(0x7F800001U);
  EXPECT_EQ(bits(f32_maximum(signalling, 1.0F)) & 0x00400000U, 0x00400000U);
}

// The largest finite float carries over into infinity, 0x7F80. For 0xFF800001, dropping the low
// half alone would leave 0xFF80, minus infinity, so the quiet bit is what keeps it a NaN.
// Subnormals are rounded, not flushed.
TEST(Bf16Rounding, NearestEvenWithoutSaturation) {
  const std::pair<uint32_t, uint16_t> narrow[] = {{0x3F808000, 0x3F80}, {0x3F818000, 0x3F82}, {0x3F808001, 0x3F81},
                                                  {0x7F7FFFFF, 0x7F80}, {0x7F810000, 0x7FC1}, {0xFF800001, 0xFFC0},
                                                  {0x00000001, 0x0000}, {0x00018000, 0x0002}};
  for (const auto& [f32, expected] : narrow) EXPECT_EQ(bf16_narrow_nearest_even(f32), expected) << std::hex << f32;
  EXPECT_EQ(bf16_widen_quiet(0x7F81), 0x7FC10000U);
  EXPECT_EQ(bf16_widen_quiet(0xFF80), 0xFF800000U);
  EXPECT_EQ(bf16_widen_quiet(0x0001), 0x00010000U);
}

}  // namespace
}  // namespace npu_alu
