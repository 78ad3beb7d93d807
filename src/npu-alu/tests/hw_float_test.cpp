// The NPU's own exponential, division and accumulator conversion on bit patterns; the
// exponential against MPFR over a dense sweep of inputs.
#include "npu-alu/hw_float.h"

#include <gtest/gtest.h>
#include <mpfr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "npu_alu_test_support.h"

namespace npu_alu {
namespace {

using alu_test::bits;

TEST(AluExp, SpecialAndWorkedValues) {
  // clang-format off
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x00000000, 0x3F800000}, {0x80000000, 0x3F800000}, {0x00000001, 0x3F800000}, {0x807FFFFF, 0x3F800000},
      {bits(1.0F), 0x402DF854}, {bits(-1.0F), 0x3EBC5AB2}, {0xC00504BE, 0x3E0021AD}, {0x7F800000, 0x7F800000},
      {0xFF800000, 0x00000000}, {bits(88.8F), 0x7F800000}, {bits(-100.0F), 0x00000000},
      {0x7F800001, 0x7FC00001}, {0xFFA00005, 0xFFE00005},  // NaNs come back quiet, sign and payload kept
      {bits(1e30F), 0x7F800000}, {bits(-1e30F), 0x00000000},
  };
  // clang-format on
  for (const auto& [x, expected] : cases) EXPECT_EQ(alu_exp_f32(x), expected) << std::hex << x;
}

// The exponential within one unit in the last place of the exact value, never subnormal.
TEST(AluExp, WithinOneUlpOfMpfrOverADenseSweep) {
  mpfr_t exact;
  mpfr_init2(exact, 128);
  uint64_t checked = 0;
  const auto check = [&](uint32_t x) {
    mpfr_set_flt(exact, std::bit_cast<float>(x), MPFR_RNDN);
    mpfr_exp(exact, exact, MPFR_RNDN);
    const uint32_t rounded = bits(mpfr_get_flt(exact, MPFR_RNDN));
    const uint32_t ours = alu_exp_f32(x);
    ++checked;
    if (rounded < 0x00800000) {
      EXPECT_TRUE(ours == 0 || ours == 0x00800000) << std::hex << x << " gave " << ours;
    } else {
      const uint32_t distance = ours > rounded ? ours - rounded : rounded - ours;
      EXPECT_LE(distance, 1U) << std::hex << x << " gave " << ours << ", exact rounds to " << rounded;
    }
    return !::testing::Test::HasFailure();
  };
  // 16384 evenly spaced inputs in every binade from 2^-30 to 2^7, both signs (the range
  // past which the result is 1.0, +infinity or +0 on every input).
  for (uint32_t exponent = 97; exponent <= 133; ++exponent) {
    for (uint32_t sign : {0U, 0x80000000U}) {
      for (uint32_t step = 0; step < 16384; ++step) {
        if (!check(sign | exponent << 23 | step << 9 | (step * 37 & 0x1FF))) goto done;
      }
    }
  }
  // Every input near the ends of the range.
  for (uint32_t x = 0x42B17000; x < 0x42B18000; ++x) {
    if (!check(x)) goto done;
  }
  for (uint32_t x = 0xC2AE8000; x < 0xC2AEC000; ++x) {
    if (!check(x)) goto done;
  }
done:
  mpfr_clear(exact);
  EXPECT_GT(checked, 1000000U);
}

// Each table entry is the nearest integer to its exact value.
TEST(AluExp, TablesAreCorrectlyRounded) {
  mpfr_t value;
  mpfr_init2(value, 200);
  const auto exact = [&](uint32_t numerator, unsigned denominator_log2, bool minus_one) {
    mpfr_set_ui(value, numerator, MPFR_RNDN);
    mpfr_div_2ui(value, value, denominator_log2, MPFR_RNDN);
    mpfr_ui_pow(value, 2, value, MPFR_RNDN);
    if (minus_one) mpfr_sub_ui(value, value, 1, MPFR_RNDN);
    mpfr_mul_2ui(value, value, 28, MPFR_RNDN);
    return static_cast<uint32_t>(mpfr_get_ui(value, MPFR_RNDN));
  };
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(hw_float_detail::exp_table_hi(i), exact(i, 9, false)) << i;
  for (uint32_t b = 0; b < 256; ++b) ASSERT_EQ(hw_float_detail::exp_table_mid(b), exact(b, 17, true)) << b;
  for (uint32_t j = 0; j < 512; ++j) ASSERT_EQ(hw_float_detail::exp_table_lo(j), exact(j, 26, true)) << j;
  mpfr_clear(value);
}

// The array form, vectorised eight at a time in blocks, against the scalar one: random words
// of every class (zeros, subnormals, infinities, NaNs, the ends of the finite range) at every
// length up to 37, so that every tail is taken, and at lengths past one block and two.
TEST(AluExp, ArrayFormEqualsTheScalarOne) {
  std::mt19937 random(0xE4);
  const uint32_t edges[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x7F800000, 0xFF800000,
                            0x7FC00000, 0xFFA00005, 0x42B17218, 0xC2CFF1B5, 0x3F800000, 0x7F7FFFFF};
  std::vector<size_t> lengths(38);
  std::iota(lengths.begin(), lengths.end(), size_t{0});
  lengths.insert(lengths.end(), {135, 263});
  for (const size_t length : lengths) {
    for (int round = 0; round < 200; ++round) {
      std::vector<float> x(length);
      for (float& value : x) {
        const auto draw = static_cast<uint32_t>(random());
        // Mostly exponents from 2^-9 to 2^8: where the exponential is neither 1 nor out of
        // range, up to the first exponent its fixed-point product does not take (2^8).
        const uint32_t word = draw % 8 == 0   ? edges[draw / 8 % std::size(edges)]
                              : draw % 8 == 1 ? draw
                                              : (draw & 0x807FFFFF) | ((118 + draw % 18) << 23);
        value = std::bit_cast<float>(word);
      }
      std::vector<float> out(length);
      exp_f32_hw_array(x, out);
      for (size_t i = 0; i < length; ++i) {
        ASSERT_EQ(bits(out[i]), alu_exp_f32(bits(x[i]))) << std::hex << bits(x[i]) << " at " << std::dec << i;
      }
    }
  }
}

// The array form against the scalar one for x = +-(1 + k x 2^-23), every 61st k: their
// fractions reach every entry of the three power-of-two tables that a fraction reaches (of
// the lo table the even ones), and the vector steps compute the mid and lo entries by products.
TEST(AluExp, ArrayFormTakesEveryTableEntry) {
  std::vector<float> x;
  for (const uint32_t sign : {0U, 0x80000000U}) {
    for (uint32_t k = 0; k < (1U << 23); k += 61) x.push_back(std::bit_cast<float>(sign | 0x3F800000U | k));
  }
  std::vector<float> out(x.size());
  exp_f32_hw_array(x, out);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(bits(out[i]), alu_exp_f32(bits(x[i]))) << std::hex << bits(x[i]);
}

TEST(AluDiv, SpecialAndWorkedValues) {
  const struct {
    uint32_t a, b, expected;
  } cases[] = {
      {bits(1.0F), bits(3.0F), 0x3EAAAAAB},  {bits(1.0F), 0x00000000, 0x7F800000},
      {bits(-1.0F), 0x00000000, 0xFF800000}, {0x00000000, 0x00000000, 0x7FC00000},
      {0x7F800000, 0xFF800000, 0x7FC00000},  {0xFFC00001, bits(1.0F), 0x7FC00000},
      {bits(1.0F), 0x7F800001, 0x7FC00000},  {0x00800000, bits(2.0F), 0x00000000},
      {0x80800000, bits(2.0F), 0x80000000},  {0x00FFFFFF, bits(2.0F), 0x00800000},
      {0x00FFFFFF, 0x40000001, 0x00000000},  {0x00000005, bits(1.0F), 0x00000000},
      {bits(1.0F), 0x00000005, 0x7F800000},  {0x00000005, 0x80000003, 0x7FC00000},
      {0x7F7FFFFF, bits(0.5F), 0x7F800000},  {0x7F800000, bits(-2.0F), 0xFF800000},
      {bits(-6.0F), 0x7F800000, 0x80000000}, {bits(-6.0F), bits(-2.0F), bits(3.0F)},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(alu_div_f32(a, b), expected) << std::hex << a << " / " << b;
}

// Over normal results the quotient is the correctly rounded one; a double quotient of two
// floats rounded to float is (53 >= 2 x 24 + 2 bits, so the double rounding is harmless).
TEST(AluDiv, CorrectlyRoundedOnRandomOperands) {
  std::mt19937 random(24);
  std::uniform_int_distribution<uint32_t> pattern(0x00800000, 0x7F7FFFFF);
  for (int i = 0; i < 200000; ++i) {
    const uint32_t a = pattern(random) | (random() & 0x80000000);
    const uint32_t b = pattern(random);
    const float expected = static_cast<float>(static_cast<double>(std::bit_cast<float>(a)) / std::bit_cast<float>(b));
    if (std::fabs(expected) < 0x1p-126F) continue;
    ASSERT_EQ(alu_div_f32(a, b), bits(expected)) << std::hex << a << " / " << b;
  }
}

TEST(AccumulatorToF32, ScalesAndRoundsToNearestEven) {
  const struct {
    int64_t v;
    int32_t e1, e2;
    uint32_t expected;
  } cases[] = {
      {0, 28, 0, 0x00000000},
      {0, -200, 100, 0x00000000},
      {1, 28, 0, 0x3F800000},
      {-1, 28, 0, 0xBF800000},
      {3, 28, 1, 0x3FC00000},
      {(1 << 24) + 1, 28, 0, 0x4B800000},  // a tie rounds to the even significand
      {(1 << 24) + 3, 28, 0, 0x4B800002},  // a tie rounds to the even significand
      {(int64_t{1} << 36) - 1, 28, 0, 0x51800000},
      {1, 28 - 126, 0, 0x00800000},
      {1, 28 - 127, 0, 0x00000000},  // no subnormal results
      {-1, 28 - 127, 0, 0x80000000},
      {1, 28 + 128, 0, 0x7F800000},
      {-1, 28 + 128, 0, 0xFF800000},
  };
  for (const auto& [v, e1, e2, expected] : cases) {
    EXPECT_EQ(accumulator_to_f32(v, e1, e2), expected) << v << " " << e1 << " " << e2;
  }
  EXPECT_EQ(scaled_int_to_f32(5, 28, 0), 5.0F);
}

TEST(Float8DecodeTables, EdgeCodes) {
  const std::pair<uint8_t, uint32_t> e4m3[] = {{0x08, 0x3C800000}, {0x01, 0x3B000000}, {0x7E, 0x43E00000},
                                               {0x7F, 0x7FC00000}, {0xFF, 0x7FC00000}, {0x80, 0x80000000}};
  for (const auto& [code, expected] : e4m3) EXPECT_EQ(f8_e4m3_to_f32_bits(code), expected) << int{code};
  const std::pair<uint8_t, uint32_t> e5m2[] = {{0x7C, 0x7F800000}, {0xFC, 0xFF800000}, {0x01, 0x37800000},
                                               {0x7B, 0x47600000}, {0x7D, 0x7FC00000}, {0xFF, 0x7FC00000}};
  for (const auto& [code, expected] : e5m2) EXPECT_EQ(f8_e5m2_to_f32_bits(code), expected) << int{code};
}

}  // namespace
}  // namespace npu_alu
