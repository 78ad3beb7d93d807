/*
 * Checks the conversions between doubles and narrow integers in both directions. The quantize
 * calls scale the value, round it, add the zero point and clamp to the target width, while the
 * dequantize calls subtract the zero point and multiply by the scale. Abnormal scales and
 * overflowing differences end in a panic, whose message panic_message returns for comparison.
 */
#include "npu-ir-common/element/scalar_quantize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/panic_message.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using tensor_test::kInf;
using tensor_test::kNaN;

struct QuantizeCase {
  double value;
  int32_t zero_point;
  double scale;
  int64_t expected;
};

TEST(Quantize, RoundsHalfAwayFromZeroAndSaturates) {
  // An infinity saturates by its own sign even under a negative scale: kInf with -1.0 gives 127,
  // while the finite 1e9 is divided first and gives -128. NaN lands on the zero point.
  const QuantizeCase i8_cases[] = {
      {2.5, 0, 1.0, 3},     {-2.5, 0, 1.0, -3},    {kNaN, 5, 0.5, 5},       {kInf, 0, -1.0, 127},
      {1e9, 0, -1.0, -128}, {-kInf, 3, 1.0, -128}, {100.0, 0, 5e-324, 127},
  };
  for (const auto& [value, zero_point, scale, expected] : i8_cases) {
    EXPECT_EQ(quantize_i8(value, zero_point, scale), expected) << value << " " << zero_point << " " << scale;
  }
  EXPECT_EQ(quantize_u8(-1.0, 10, 1.0), 9);
  // NaN yields the zero point, and -3 then clamps to 0.
  EXPECT_EQ(quantize_u8(kNaN, -3, 1.0), 0);
  EXPECT_EQ(quantize_u8(kInf, 0, 1.0), 255);
  EXPECT_EQ(quantize_i4(100.0, 0, 1.0).value(), 7);
  EXPECT_EQ(quantize_i4(-kInf, 0, 1.0).value(), -8);
  EXPECT_EQ(quantize_i16(1e6, 0, 1.0), 32767);
  EXPECT_EQ(quantize_i32(1.0e300, 10, 1.0), 2147483647);
  EXPECT_EQ(quantize_i32(-3.0e9, -5, 1.0), -2147483648);
  // The 64-bit form uses neither the zero point 7 nor the scale 0.0, which would stop the narrower
  // forms.
  EXPECT_EQ(quantize_i64(-2.5, 7, 0.0), -3);
  EXPECT_EQ(quantize_i64(0x1p63, 0, 1.0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(round_to_i64(kNaN), 0);
}

TEST(Quantize, AbnormalScalesStopBeforeTheValueIsLookedAt) {
  EXPECT_EQ(panic_message([] { quantize_i8(kInf, 0, 0.0); }), "abnormal scale: 0");
  EXPECT_EQ(panic_message([] { quantize_u8(1.0, 0, kInf); }), "abnormal scale: inf");
  EXPECT_EQ(panic_message([] { quantize_i32(1.0, 0, kNaN); }), "abnormal scale: NaN");
  EXPECT_EQ(panic_message([] { dequantize_i8(1, 0, -kInf); }), "abnormal scale: -inf");
  // Normal means finite and nonzero here, so the smallest subnormal double passes.
  EXPECT_TRUE(is_normal_scale(5e-324));
  EXPECT_TRUE(is_normal_scale(-2.0));
  EXPECT_FALSE(is_normal_scale(-0.0));
}

TEST(Dequantize, ExactDifference) {
  EXPECT_EQ(dequantize_i8(-128, 0, 0.5), -64.0);
  EXPECT_EQ(dequantize_u8(0, 255, 1.0), -255.0);
  EXPECT_EQ(dequantize_i4(i4(-8), -8, 2.0), 0.0);
  EXPECT_EQ(dequantize_i9(i9(int16_t{-256}), 0, 1.0), -256.0);
  EXPECT_EQ(dequantize_i5(i5(int8_t{15}), 0, 1.0), 15.0);
  EXPECT_EQ(dequantize_i16(-32768, 0, 1.0), -32768.0);
  // Signed differences beyond 32 bits stay exact; the u8 one is checked.
  EXPECT_EQ(dequantize_i32(std::numeric_limits<int32_t>::min(), 1, 1.0), -2147483649.0);
  EXPECT_EQ(dequantize_i32(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 1.0),
            4294967295.0);
  EXPECT_EQ(dequantize_i8(0, std::numeric_limits<int32_t>::min(), 1.0), 2147483648.0);
  // 255 + 2147483648 = 2147483903 does not fit in a signed 32-bit integer.
  EXPECT_EQ(panic_message([] { dequantize_u8(255, std::numeric_limits<int32_t>::min(), 1.0); }),
            "attempt to subtract with overflow");
}

}  // namespace
}  // namespace npu_ir_common
