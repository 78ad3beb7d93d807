/*
 * Checks division and the add and subtract parameters of quantized values. A division subtracts
 * the zero points, divides, rescales by a multiplier and shift, then adds the output zero point;
 * the 8-bit forms clamp at the end and the 32-bit form does not. The array form applies the scalar
 * rule to each broadcast pair. The records compared here are plain integers, so equality is exact.
 */
#include "npu-alu/quantized_elementwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-alu/fixed_point.h"

namespace npu_alu {
namespace {

using base::testing::panic_message;

// Takes the whole rescaling factor directly, in place of the three scales that DivParams::make
// combines.
DivParams div_params(double factor, int32_t lhs_zero_point, int32_t rhs_zero_point, int32_t output_zero_point) {
  const QuantizedMultiplier m = quantize_multiplier(factor);
  return {lhs_zero_point, rhs_zero_point, output_zero_point, m.multiplier, m.shift};
}

// With both zero points 10, 20 and 12 give 10 / 2 x 0.7 = 3.5, which rounds to 4. A zero divisor
// does not trap: a positive dividend gives the largest output value, and a zero or negative one
// the smallest, so 11 over 10 is 255 and 10 over 10 is 0.
TEST(QuantizedDiv, ElementCases) {
  const DivParams seven_tenths = div_params(0.7, 10, 10, 0);
  EXPECT_EQ(seven_tenths.shift, 0);
  EXPECT_EQ(DivParams::make(10, 10, 0, 0.7, 1.0, 1.0), seven_tenths);
  const std::tuple<uint8_t, uint8_t, uint8_t> u8_cases[] = {
      {20, 12, 4}, {200, 12, 67}, {11, 12, 0}, {11, 10, 255}, {10, 10, 0}};
  for (const auto& [a, b, expected] : u8_cases) {
    EXPECT_EQ(quantized_div_u8(seven_tenths, a, b), expected) << +a << "/" << +b;
  }

  // 1073741824 is 0.5 in Q31, and shift 1 doubles it, so the factor is exactly 1.0.
  const DivParams one{0, 0, 0, 1073741824, 1};
  const std::pair<uint8_t, uint8_t> by_five[] = {{1, 0}, {2, 0}, {3, 1}, {10, 2}, {100, 20}, {255, 51}};
  for (const auto& [a, expected] : by_five) EXPECT_EQ(quantized_div_u8(one, a, 5), expected) << +a;
  const std::tuple<int8_t, int8_t, int8_t> i8_cases[] = {
      {-100, 3, -33}, {100, -3, -33}, {5, 0, 127}, {0, 0, -128}, {-5, 0, -128}};
  for (const auto& [a, b, expected] : i8_cases) EXPECT_EQ(quantized_div_i8(one, a, b), expected) << +a << "/" << +b;
}

// The 32-bit form is the same arithmetic without the clamp: it agrees with the 8-bit form
// inside the 8-bit range, goes past it, and its output zero point wraps.
TEST(QuantizedDiv, ThirtyTwoBitQuotientsAreNotClamped) {
  const DivParams one{0, 0, 0, 1073741824, 1};
  for (int a = -128; a <= 127; a += 17) {
    // Divisors 0 and -1 are left out because the two forms part there: -128 / -1 is 128, which the
    // 8-bit form would have to clamp to 127.
    for (const int b : {-128, -3, 1, 5, 127}) {
      EXPECT_EQ(quantized_div_i32(one, a, b), quantized_div_i8(one, static_cast<int8_t>(a), static_cast<int8_t>(b)))
          << a << "/" << b;
    }
  }
  const std::tuple<int32_t, int32_t, int32_t> i32_cases[] = {
      {1000, 3, 333}, {-1000, 3, -333}, {5, 0, 2147483647}, {0, 0, -2147483648}, {-5, 0, -2147483648}};
  for (const auto& [a, b, expected] : i32_cases) EXPECT_EQ(quantized_div_i32(one, a, b), expected) << a << "/" << b;
  // 2 + 2147483647 passes the 32-bit maximum and wraps to -2147483647.
  const DivParams at_the_top{0, 0, 2147483647, 1073741824, 1};
  EXPECT_EQ(quantized_div_i32(at_the_top, 2, 1), -2147483647);
}

// A dividend at its zero point over a divisor of 4 or more asks the last rescaling for a
// right shift of 32 or more; the quotient is then the output zero point.
TEST(QuantizedDiv, LargeRightShiftsGiveTheOutputZeroPoint) {
  // Divisor 2 sits just below the point where the shift reaches 32, so both sides of that limit
  // are covered.
  const DivParams one{0, 0, 7, 1073741824, 1};
  for (const uint8_t divisor : std::initializer_list<uint8_t>{2, 4, 100, 255})
    EXPECT_EQ(quantized_div_u8(one, 0, divisor), 7) << +divisor;
  const DivParams signed_one{3, 0, -9, 1073741824, 1};
  for (const int8_t divisor : std::initializer_list<int8_t>{-128, -4, 4, 127})
    EXPECT_EQ(quantized_div_i8(signed_one, 3, divisor), -9) << +divisor;
  // Small quotients near the boundary: 1/255 at factor 1.0 rounds to 0.
  EXPECT_EQ(quantized_div_u8(one, 1, 255), 7);
  // 200 / 255 is about 0.78 and rounds to 1, so a small quotient is not lost when the factor is
  // large.
  EXPECT_EQ(quantized_div_u8(div_params(200.0, 0, 0, 0), 1, 255), 1);
}

TEST(QuantizedDivArrays, BroadcastsAndRefusesIncompatibleShapes) {
  const DivParams one{0, 0, 0, 1073741824, 1};
  // Shapes {2, 1} and {3} broadcast to {2, 3}: each column entry is divided by the whole row, and
  // the zero in the row gives 255 in both result rows.
  const auto column = base::NdArray<uint8_t>::from_elements({2, 1}, std::vector<uint8_t>{100, 30}).value();
  const auto row = base::NdArray<uint8_t>::from_elements({3}, std::vector<uint8_t>{1, 5, 0}).value();
  const base::NdArray<uint8_t> result = quantized_div_arrays<uint8_t>(one, column.view(), row.view()).value();
  EXPECT_EQ(std::vector<size_t>(result.shape().begin(), result.shape().end()), (std::vector<size_t>{2, 3}));
  EXPECT_EQ(std::vector<uint8_t>(result.elements().begin(), result.elements().end()),
            (std::vector<uint8_t>{100, 20, 255, 30, 6, 255}));
  const auto two = base::NdArray<int8_t>::filled({2}, 1).value();
  const auto three = base::NdArray<int8_t>::filled({3}, 1).value();
  // Shapes that do not broadcast come back as an error value, not a panic.
  EXPECT_EQ(quantized_div_arrays<int8_t>(one, two.view(), three.view()).error().message(),
            "incompatible shapes: [2], [3]");
  const auto scalar = base::NdArray<int8_t>::filled({}, 100).value();
  EXPECT_EQ(quantized_div_arrays<int8_t>(one, scalar.view(), scalar.view())->get({}), 1);
}

// The operand with the larger scale must come first. The shifts fit scales taken relative to twice
// the larger one: 0.25 / (2 x 0.5) = 0.25 = 0.5 x 2^-1 gives -1. With 20 bits of headroom, the
// output factor is 2 x 0.5 / 2^20 = 0.5 x 2^-19, which gives -19.
TEST(AddSubParams, MultipliersFromScales) {
  const AddSubParams add = AddSubParams::for_add(1, 2, 3, 0.5, 0.25, 1.0);
  EXPECT_EQ(add, (AddSubParams{1073741824, 1073741824, 1, 2, 3, -1, -19, 20}));
  const AddSubParams sub = AddSubParams::for_sub(1, 2, 3, false, 0.5, 0.25, 1.0);
  EXPECT_EQ(sub.second_multiplier, -1073741824);
  EXPECT_EQ(sub.output_multiplier, 1073741824);
  // The flag says that the operands changed places to put the larger scale first. Negating the
  // output multiplier as well turns first minus second back into left minus right.
  const AddSubParams swapped = AddSubParams::for_sub(1, 2, 3, true, 0.5, 0.25, 1.0);
  EXPECT_EQ(swapped.second_multiplier, -1073741824);
  EXPECT_EQ(swapped.output_multiplier, -1073741824);
  EXPECT_EQ(panic_message([] { AddSubParams::for_add(0, 0, 0, 0.25, 0.5, 1.0); }),
            "`lhs_scale(0.25)` should be greater than or equal to `rhs_scale(0.5)`.");
  // NaN is not greater than or equal to anything, so it fails the ordering check too.
  EXPECT_EQ(panic_message([] { AddSubParams::for_sub(0, 0, 0, true, std::nan(""), 0.5, 1.0); }),
            "`lhs_scale(NaN)` should be greater than or equal to `rhs_scale(0.5)`.");
}

}  // namespace
}  // namespace npu_alu
