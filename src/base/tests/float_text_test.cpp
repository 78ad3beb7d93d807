/*
 * Fixes the text of floating-point values in four forms: debug, display, fixed precision and JSON.
 * Tables pair values with expected texts and concentrate on the edges, such as the change to
 * exponents, signed zeros, subnormals and values that are not finite. A last test writes random
 * bit patterns in the three forms without a precision and parses them back to the same bits.
 */
#include "base/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace base {
namespace {

template <class F>
struct FloatTextCase {
  F value;
  std::string_view text;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Plain notation covers zero and magnitudes from 1e-4 up to just below 1e16; the neighbours on
// both sides of each limit are listed. NaN loses its sign, while zero and infinity keep theirs.
TEST(FloatTextDebug, Double) {
  const FloatTextCase<double> cases[] = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-123456.789, "-123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.5e300, "1.5e300"},
      {1e-4, "0.0001"},
      {std::nextafter(1e-4, 0.0), "9.999999999999999e-5"},
      {1e-5, "1e-5"},
      {-1.5e-5, "-1.5e-5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_debug_text(value), text);
}

// The digits are the shortest that identify the float itself. Widened to double first, 0.1f would
// need 0.10000000149011612.
TEST(FloatTextDebug, FloatUsesItsOwnShortestDigits) {
  const FloatTextCase<float> cases[] = {
      {0.1f, "0.1"},
      {0.5f, "0.5"},
      {3.0f, "3.0"},
      {1e-5f, "1e-5"},
      {16777216.0f, "16777216.0"},
      {1e-4f, "0.0001"},
      {std::nextafter(1e-4f, 0.0f), "9.999999e-5"},
      {std::nextafter(1e16f, 0.0f), "9999999000000000.0"},
      {1e16f, "1e16"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-0.0f, "-0.0"},
      {-kNaNf, "NaN"},
      {-kInff, "-inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_debug_text(value), text);
}

TEST(FloatTextDebug, AppendsToExistingText) {
  std::string out = "min: ";
  append_float_debug(out, -1.0);
  out += ", max: ";
  append_float_debug(out, 1e-7f);
  EXPECT_EQ(out, "min: -1.0, max: 1e-7");
}

TEST(FloatTextDisplay, NeverUsesExponentOrIntegralFraction) {
  // clang-format off
  const FloatTextCase<double> cases[] = {
      {1.0, "1"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // clang-format on
  for (const auto& [value, text] : cases) EXPECT_EQ(float_display_text(value), text);

  // The shortest digits of this value are 5e-324, so the 5 stands at the 324th decimal place,
  // after 323 zeros.
  EXPECT_EQ(float_display_text(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(float_display_text(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000");
  EXPECT_EQ(float_display_text(0.1f), "0.1");
  EXPECT_EQ(float_display_text(16777216.0f), "16777216");
}

struct FixedCase {
  double value;
  std::size_t precision;
  std::string_view text;
};

// 2.5, 3.5, 0.125 and 0.375 are exact in binary and thus true ties, which go to the even digit: 2,
// 4, 0.12 and 0.38. The sign survives rounding to zero, as in -0.00, and the precision has no
// effect on NaN or infinity.
TEST(FloatTextFixed, RoundsExactBinaryValueHalfToEven) {
  const FixedCase cases[] = {
      {1.0, 0, "1"},
      {1.0, 3, "1.000"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {0.1, 20, "0.10000000000000000555"},
      {-0.0, 1, "-0.0"},
      {-0.004, 2, "-0.00"},
      {1e20, 1, "100000000000000000000.0"},
      {kNaN, 2, "NaN"},
      {-kInf, 2, "-inf"},
  };
  for (const auto& [value, precision, text] : cases) {
    EXPECT_EQ(float_fixed_text(value, precision), text) << "precision " << precision;
  }
  // Ten digits show the float's exact value and not its shortest text padded to 0.1000000000.
  EXPECT_EQ(float_fixed_text(0.1f, 10), "0.1000000015");
  EXPECT_EQ(float_fixed_text(-1.5f, 0), "-2");
}

TEST(FloatTextFixed, PrecisionBeyondTheExactDigitsPadsWithZeros) {
  // 2^-1074 has exactly 1074 fractional digits, the last one a 5.
  const std::string text = float_fixed_text(std::numeric_limits<double>::denorm_min(), 1100);
  // The 2 in these sums skips "0.", so index 2 + 1073 is the 1074th decimal; the 26 zeros after it
  // are 1100 - 1074.
  ASSERT_EQ(text.size(), 2 + 1100u);
  EXPECT_EQ(text.substr(0, 2 + 323), "0." + std::string(323, '0'));
  EXPECT_EQ(text[2 + 1073], '5');
  EXPECT_EQ(text.substr(2 + 1074), std::string(26, '0'));

  // The smallest float is 2^-149 and has 149 decimals, so its last 5 is followed by 160 - 149 = 11
  // zeros.
  EXPECT_EQ(float_fixed_text(std::numeric_limits<float>::denorm_min(), 160).substr(2 + 148),
            "5" + std::string(11, '0'));
}

// The upper limit is that of the debug form, but plain notation reaches further down: 1e-5 is
// written 0.00001, and exponents begin by 1e-6.
TEST(FloatTextJson, Double) {
  const FloatTextCase<double> cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1000.0, "1000.0"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {12345678901234567890.0, "1.2345678901234567e19"},
      {1.5e300, "1.5e300"},
      {1e-4, "0.0001"},
      {1e-5, "0.00001"},
      {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},
      {-1.2345e-7, "-1.2345e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_json_text(value), text);
}

// Floats change to an exponent between 1e12 and 1e13, yet stay plain at 1e-6, where a double
// already has one.
TEST(FloatTextJson, FloatHasNarrowerPlainRange) {
  const FloatTextCase<float> cases[] = {
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {16777216.0f, "16777216.0"},
      {0.1f, "0.1"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(float_json_text(value), text);
}

TEST(FloatTextJson, NonFiniteValuesHaveNoNumberForm) {
  EXPECT_EQ(float_json_text(kNaN), std::nullopt);
  EXPECT_EQ(float_json_text(-kInf), std::nullopt);
  EXPECT_EQ(float_json_text(kInff), std::nullopt);
  // A failed append returns false and must leave the text already there untouched.
  std::string out = "x";
  EXPECT_FALSE(append_float_json(out, kInf));
  EXPECT_EQ(out, "x");
}

// Bits has to be an unsigned integer as wide as F, or bit_cast does not compile. The fixed seed
// gives the same values on each run, so a failure can be repeated.
template <class F, class Bits>
void expect_texts_read_back(std::uint64_t seed, int count) {
  std::mt19937_64 random(seed);
  for (int i = 0; i < count; ++i) {
    // For float the cast keeps the low 32 of the 64 random bits.
    const auto bits = static_cast<Bits>(random());
    const F value = std::bit_cast<F>(bits);
    // Infinity and NaN have no JSON text, so value() below would throw for them.
    if (!std::isfinite(value)) continue;
    for (const std::string& text :
         {float_debug_text(value), float_display_text(value), float_json_text(value).value()}) {
      F parsed{};
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      ASSERT_EQ(error, std::errc{}) << text;
      // The whole text must be consumed; a parser that stopped early would otherwise pass with a
      // prefix.
      ASSERT_EQ(end, text.data() + text.size()) << text;
      // Bits are compared instead of values because -0.0 == 0.0 would hide a lost sign.
      ASSERT_EQ(std::bit_cast<Bits>(parsed), bits) << text;
    }
  }
}

TEST(FloatTextRoundTrip, RandomBitPatternsReadBackExactly) {
  expect_texts_read_back<double, std::uint64_t>(0x5eed, 20000);
  expect_texts_read_back<float, std::uint32_t>(0xf10a7, 20000);
}

}  // namespace
}  // namespace base
