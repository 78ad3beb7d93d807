/*
 * Checks the integer arithmetic that stands in for multiplying by a real scale. A real is split
 * into a Q31 multiplier and a power-of-two shift, and a 32-bit value is then multiplied by that
 * pair with fixed rounding and saturation. The reciprocal and the requantization records are
 * tested after it, the records holding the same kind of pair. Inputs that panic are checked by the
 * text of the message.
 */
#include "npu-alu/fixed_point.h"

#include <gtest/gtest.h>

#include "base/testing/panic_message.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/panic.h"
#include "npu-alu/quantize.h"
#include "npu-alu/requantize_params.h"
#include "npu_alu_test_support.h"

namespace npu_alu {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

using alu_test::kHalf;
using base::testing::panic_message;

// The pair stands for multiplier / 2^31 x 2^shift, so 0.75 gives 1610612736 and shift 0. The
// fraction of 1 - 2^-40 rounds up to 2^31, which does not fit, so it is halved and the shift
// becomes 1. 2^-32 keeps shift -31, while 2^-40 would need -39 and collapses to the zero pair.
TEST(QuantizeMultiplier, SplitsIntoQ31AndShift) {
  const struct {
    double real;
    QuantizedMultiplier expected;
  } cases[] = {
      {0.5, {kHalf, 0}},      {1.0, {kHalf, 1}},       {0.75, {1610612736, 0}}, {-0.5, {-kHalf, 0}},
      {0x1p-40, {0, 0}},      {0.0, {0, 0}},           {-0.0, {0, 0}},          {1.0 - 0x1p-40, {kHalf, 1}},
      {std::nan(""), {0, 0}}, {0x1p-32, {kHalf, -31}}, {0x1p126, {kHalf, 127}},
  };
  for (const auto& [real, expected] : cases) EXPECT_EQ(quantize_multiplier(real), expected) << real;
  EXPECT_EQ(panic_message([] { quantize_multiplier(std::numeric_limits<double>::infinity()); }),
            "assertion failed: q <= (1 << 31)");
  // 2^127 is 0.5 x 2^128, and 128 is one more than an int8_t shift can hold.
  EXPECT_EQ(panic_message([] { quantize_multiplier(0x1p127); }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
}

// A positive shift acts on x first and saturates: 1000000000 at shift 3 becomes kMax, whose half
// rounds to 1073741824. The high product rounds ties upward, so -5 gives -2 from -2.5. A negative
// shift then rounds ties away from zero: 5 goes to 2.5, 3, 1.5 and at last 2.
TEST(MultiplyByQuantizedMultiplier, RoundsHighProductUpAndShiftAwayFromZero) {
  const struct {
    int32_t x;
    int32_t multiplier;
    int8_t shift;
    int32_t expected;
  } cases[] = {
      {3, kHalf, 0, 2},
      {-3, kHalf, 0, -1},
      {1, kHalf, 0, 1},
      {-1, kHalf, 0, 0},
      {-5, kHalf, 0, -2},
      {kMin, kMin, 0, kMax},
      {1000000000, kHalf, 3, 1073741824},
      {5, kHalf, -1, 2},
      {-5, kHalf, -1, -1},
      {7, kHalf, 40, 1073741824},
      {-7, kHalf, 40, -1073741824},
      {100, kHalf, -31, 0},
  };
  for (const auto& [x, multiplier, shift, expected] : cases) {
    EXPECT_EQ(multiply_by_quantized_multiplier(x, multiplier, shift), expected)
        << x << " " << multiplier << " " << int{shift};
  }
  EXPECT_EQ(panic_message([] { multiply_by_quantized_multiplier(1, kHalf, -32); }),
            "exponent(32) should be less than bit_len(32)");
}

TEST(RedundantSignBits, LargestSafeLeftShift) {
  const std::pair<int32_t, uint8_t> cases[] = {{0, 31}, {1, 30}, {-1, 31}, {-2, 30}, {kMax, 0}, {kMin, 0}, {-3, 29}};
  for (const auto& [x, expected] : cases) EXPECT_EQ(redundant_sign_bits(x), expected) << x;
}

// The result approximates 2^(31 + extra_bits) / x, with extra_bits the whole part of log2 |x|: 7
// gives 2, hence 2^33 / 7. A power of two would need magnitude 2^31, and 2147483647 is returned in
// its place.
TEST(FixedPointReciprocal, NewtonRaphsonApproximation) {
  EXPECT_EQ(fixed_point_reciprocal(1, 31).value(), (FixedPointReciprocal{kMax, 0}));
  EXPECT_EQ(fixed_point_reciprocal(-4, 31).value(), (FixedPointReciprocal{-2147483647, 2}));
  EXPECT_EQ(fixed_point_reciprocal(kMin, 31).value(), (FixedPointReciprocal{-2147483647, 31}));
  EXPECT_EQ(fixed_point_reciprocal(0, 31).error().message(), "x should be nonzero");
  const struct {
    int32_t x;
    int32_t extra_bits;
    double exact;
  } cases[] = {{3, 1, 0x1p32 / 3}, {7, 2, 0x1p33 / 7}, {255, 7, 0x1p38 / 255}};
  for (const auto& [x, extra_bits, exact] : cases) {
    const FixedPointReciprocal reciprocal = fixed_point_reciprocal(x, 31).value();
    EXPECT_EQ(reciprocal.extra_bits, extra_bits) << x;
    EXPECT_LE(std::fabs(reciprocal.reciprocal - exact), 4.0) << x;
  }
}

TEST(RequantizeParams, BuiltFromScales) {
  EXPECT_EQ(RequantizeParams::from_scales(1, 2, 0.5, 1.0), (RequantizeParams{1, 2, kHalf, 0}));
  const ChannelRequantizeParams channels = ChannelRequantizeParams::from_scales({0.5, 0.25}, 3, {7, 8, 9}, 4, 1.0, 1.0);
  EXPECT_EQ(fmt::format("{:?}", channels),
            "ChannelRequantizeParams { multipliers: [1073741824, 1073741824], shifts: [0, -1], weight_zero_points: "
            "[7, 8, 9], slice: 0, input_zero_point: 3, output_zero_point: 4 }");
  EXPECT_EQ(panic_message([] { ChannelRequantizeParams::from_scales({-1.0}, 0, {}, 0, 1.0, 1.0); }),
            "assertion failed: input_product_scale >= 0.");
  // NaN compares false with 0, so it stops at the same assertion as a negative scale.
  EXPECT_EQ(panic_message([] { ChannelRequantizeParams::from_scales({std::nan("")}, 0, {}, 0, 1.0, 1.0); }),
            "assertion failed: input_product_scale >= 0.");
}

TEST(AluQuantize, ScalarFunctionsInTheAluNamespace) {
  EXPECT_EQ(quantize_u8(-1.0, 10, 1.0), 9);
  // The difference needs more than 8 bits: 0 - 255 kept in uint8_t would wrap to 1.
  EXPECT_EQ(dequantize_u8(0, 255, 1.0), -255.0);
}

}  // namespace
}  // namespace npu_alu
