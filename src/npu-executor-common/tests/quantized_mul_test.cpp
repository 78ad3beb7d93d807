#include "npu-executor-common/elementwise/quantized_mul.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementType;

TEST(QuantizedMul, RoundsAwayFromZeroAndSaturatesPerOutputType) {
  const QuantizedMulU8 u8{10, 20, 5, 0.5F};
  EXPECT_EQ(u8(10, 200), 5);     // x at its zero point: the output zero point
  EXPECT_EQ(u8(15, 21), 8);      // 0.5 x 5 = 2.5 rounds to 3
  EXPECT_EQ(u8(5, 21), 2);       // -2.5 rounds to -3
  EXPECT_EQ(u8(0, 255), 0);      // below 0
  EXPECT_EQ(u8(255, 255), 255);  // above 255
  const QuantizedMulI8 i8{0, 0, -3, 1.0F};
  EXPECT_EQ(i8(-128, 127), -128);
  EXPECT_EQ(i8(100, 100), 127);
  EXPECT_EQ(i8(0, 100), -3);
  const QuantizedMulI8ToI32 i32{0, 0, 7, 1.0F};
  EXPECT_EQ(i32(-128, -128), 16384 + 7);  // no clamping
  const QuantizedMulI8ToI32 huge{0, 0, 1, 1e30F};
  EXPECT_EQ(huge(1, 1), std::numeric_limits<int32_t>::max());  // saturated, the offset held
  EXPECT_EQ(huge(-1, 1), std::numeric_limits<int32_t>::min() + 1);
  // (0 + 100000)^2 leaves 32 bits; the product is exact.
  const QuantizedMulI8ToI32 far{-100000, -100000, 0, 1e-6F};
  EXPECT_EQ(far(0, 0), 10000);
  const QuantizedMulI8ToI32 nan{0, 0, 4, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(nan(1, 1), 4);
}

// The multiplier is rounded to f32 first: 0.49999999 becomes 0.5, and 0.5 rounds to 1.
TEST(QuantizedMul, BoundToTheElementTypes) {
  const ElementType a = ElementType::int8_with_zero_point_and_scale(3, 0.49999999).value();
  const ElementType b = ElementType::int8_with_zero_point_and_scale(-2, 1.0).value();
  const ElementType out = ElementType::int32_with_scale(1.0).value();
  const auto mul = QuantizedMulI8ToI32::bound_to(a, b, out);
  EXPECT_EQ(mul.a_zero_point, 3);
  EXPECT_EQ(mul.b_zero_point, -2);
  EXPECT_EQ(mul.multiplier, 0.5F);
  EXPECT_EQ(mul(4, -1), 1);
}

// The 32-bit form gives the 64-bit form's value for every pair of operands, wherever the zero
// points let it serve; zero points whose offsets' products pass 32 bits keep the 64-bit form.
template <class In, class Out>
void expect_narrow_equals_wide(const QuantizedMulElement<In, Out>& wide, bool narrow_serves) {
  const auto narrow = NarrowQuantizedMulElement<In, Out>::of(wide);
  ASSERT_EQ(narrow.has_value(), narrow_serves) << wide.a_zero_point << " " << wide.b_zero_point;
  if (!narrow) return;
  for (int x = std::numeric_limits<In>::min(); x <= std::numeric_limits<In>::max(); ++x) {
    for (int y = std::numeric_limits<In>::min(); y <= std::numeric_limits<In>::max(); ++y) {
      ASSERT_EQ((*narrow)(static_cast<In>(x), static_cast<In>(y)), wide(static_cast<In>(x), static_cast<In>(y)))
          << x << " x " << y << " zero points " << wide.a_zero_point << ", " << wide.b_zero_point << ", "
          << wide.output_zero_point << " multiplier " << wide.multiplier;
    }
  }
}

TEST(QuantizedMul, TheNarrowFormGivesTheWideFormsValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int32_t za, zb, zo;
    float multiplier;
    std::array<bool, 3> narrow_serves;  // u8, i8, i8 -> i32
  };
  constexpr std::array<bool, 3> kAll{true, true, true};
  constexpr std::array<bool, 3> kNone{false, false, false};
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {0, 0, 0, 0.5F, kAll},
      {10, 20, 5, 0.5F, kAll},
      {128, 128, 128, 1.0F / 3, kAll},
      {255, 0, 255, 3.0F, kAll},
      {-3, 7, -100, 1e-3F, kAll},
      {0, 0, kMax, 1e30F, kAll},
      // No rounded value plus this zero point lands in u8.
      {0, 0, kMin, -1e30F, {false, true, true}},
      {0, 0, 4, nan, kAll},
      {1, 2, 3, inf, kAll},
      {46000, 46000, 0, 1e-6F, kAll},
      {-100000, -100000, 0, 1e-6F, kNone},
      {kMin, 0, 0, 1.0F, kNone},
  };
  for (const Case& c : cases) {
    expect_narrow_equals_wide(QuantizedMulU8{c.za, c.zb, c.zo, c.multiplier}, c.narrow_serves[0]);
    expect_narrow_equals_wide(QuantizedMulI8{c.za, c.zb, c.zo, c.multiplier}, c.narrow_serves[1]);
    expect_narrow_equals_wide(QuantizedMulI8ToI32{c.za, c.zb, c.zo, c.multiplier}, c.narrow_serves[2]);
  }
}

}  // namespace
}  // namespace npu_executor_common
