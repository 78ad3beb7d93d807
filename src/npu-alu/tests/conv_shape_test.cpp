/*
 * Pins the window arithmetic of convolutions, the broadcasting of shapes and the padding of arrays
 * on small cases worked out by hand. Output sizes are checked forwards and then backwards through
 * the input range that yields them. Broken preconditions are caught as panic texts, whereas shapes
 * that do not fit come back as an empty optional or an error value.
 */
#include "npu-alu/conv_shape.h"

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu_alu_test_support.h"

namespace npu_alu {
namespace {

using alu_test::elements_of;
using base::testing::panic_message;

TEST(ConvOutputSize, SlidingWindowArithmetic) {
  // For input 7, kernel 3, stride 2 and dilation 2 the window spans 5, and (7 - 5) / 2 + 1 = 2.
  // Dilation 0 shrinks the window to one element, hence 4 positions in an input of 4; that case
  // skips the way back.
  const struct {
    uint64_t input, kernel, stride, dilation, expected;
  } cases[] = {{5, 3, 1, 1, 3}, {5, 3, 2, 1, 2}, {6, 3, 2, 1, 2}, {7, 3, 2, 2, 2},
               {3, 3, 1, 1, 1}, {5, 5, 3, 1, 1}, {4, 3, 1, 0, 4}};
  for (const auto& [input, kernel, stride, dilation, expected] : cases) {
    EXPECT_EQ(conv_output_size(input, kernel, stride, dilation), expected) << input << " " << kernel;
    // Every input of the range gives the output size back, and none outside it.
    if (dilation == 0) continue;
    const auto [low, high] = conv_input_range(expected, kernel, stride, dilation);
    EXPECT_LE(low, input);
    EXPECT_GE(high, input);
    EXPECT_EQ(conv_output_size(high, kernel, stride, dilation), expected);
    EXPECT_EQ(conv_output_size(high + 1, kernel, stride, dilation), expected + 1);
    // With one output, low - 1 is shorter than the window, which stops instead of giving 0.
    if (expected > 1) {
      EXPECT_EQ(conv_output_size(low - 1, kernel, stride, dilation), expected - 1);
    }
  }
  // The smallest input is 3 + 2 = 5; 6 leaves one element unused, and 7 would already fit a third
  // window.
  EXPECT_EQ(conv_input_range(2, 3, 2, 1), (std::pair<uint64_t, uint64_t>{5, 6}));
  EXPECT_EQ(conv_input_range(1, 3, 1, 1), (std::pair<uint64_t, uint64_t>{3, 3}));
  EXPECT_EQ(dilated_kernel_size(3, 2), 5U);
  // The third dilation has no matching axis and does not affect the result.
  const std::vector<uint64_t> input{7, 5}, kernel{3, 5}, strides{2, 3}, dilations{2, 1, 9};
  EXPECT_EQ(conv_output_shape(input, kernel, strides, dilations), (ShapeDims{2, 1}));
}

TEST(ConvOutputSize, BrokenInvariantsStop) {
  EXPECT_EQ(panic_message([] { conv_output_size(2, 3, 1, 1); }), "input(2) >= kernel(3)");
  EXPECT_EQ(panic_message([] { conv_output_size(5, 0, 1, 1); }), "kernel(0) > 0");
  EXPECT_EQ(panic_message([] { conv_output_size(5, 3, 0, 1); }), "attempt to divide by zero");
  EXPECT_EQ(panic_message([] { conv_input_range(0, 3, 1, 1); }), "output should be greater than 0");
  EXPECT_EQ(panic_message([] { conv_input_range(1, 3, 0, 1); }), "assertion failed: stride >= 1");
  EXPECT_EQ(panic_message([] { conv_input_range(1, 0, 1, 1); }), "kernel(0) > 0");
  EXPECT_EQ(panic_message([] { dilated_kernel_size(0, 1); }), "kernel(0) > 0");
  // Sizes beyond 64 bits stop rather than wrap into a small window that reaches past the input.
  constexpr uint64_t kMax = UINT64_MAX;
  // One step of kMax still fits and the closing + 1 overflows; in the next line the two steps of
  // 2^63 already overflow as a product. The last check of this test takes the largest span that
  // fits, (kMax - 1) + 1.
  EXPECT_EQ(panic_message([] { conv_output_size(5, 2, 1, kMax); }), "attempt to add with overflow");
  EXPECT_EQ(panic_message([] { conv_output_size(5, 3, 1, kMax / 2 + 1); }), "attempt to multiply with overflow");
  EXPECT_EQ(panic_message([] { conv_input_range(1, 2, 1, kMax); }), "attempt to add with overflow");
  EXPECT_EQ(panic_message([] { conv_input_range(2, 1, kMax, 1); }), "attempt to multiply with overflow");
  EXPECT_EQ(dilated_kernel_size(2, kMax - 1), kMax);
}

TEST(BroadcastShapes, TrailingAxesAlign) {
  using Shape = std::vector<size_t>;
  // Only size 1 stretches, and it stretches to 0 as well: {0} with {1} gives {0}, while {0} with
  // {2} fails.
  const struct {
    Shape a, b;
    std::optional<ShapeDims> expected;
  } cases[] = {
      {{2, 3}, {3}, ShapeDims{2, 3}}, {{4, 1, 3}, {5, 1}, ShapeDims{4, 5, 3}},
      {{2, 3}, {3, 2}, std::nullopt}, {{0}, {1}, ShapeDims{0}},
      {{0}, {2}, std::nullopt},       {{}, {2, 2}, ShapeDims{2, 2}},
      {{1, 1}, {1}, ShapeDims{1, 1}},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(broadcast_shapes(a, b), expected);
  // No shapes at all gives no result, not the shape of rank 0.
  EXPECT_EQ(broadcast_shapes(std::span<const base::SizeList>()), std::nullopt);
  const Shape x{3, 1}, y{1, 4}, z{2, 1, 1};
  const base::SizeList three[] = {x, y, z};
  // Each of the three supplies one axis that the others hold at 1 or lack.
  EXPECT_EQ(broadcast_shapes(three), (ShapeDims{2, 3, 4}));
}

TEST(PadAxis, AddsBlocksAroundTheView) {
  const auto array = base::NdArray<int32_t>::from_elements({2, 3}, std::vector<int32_t>{1, 2, 3, 4, 5, 6}).value();
  // The arguments after the view are the axis, the count before, the count after and the fill
  // value.
  EXPECT_EQ(elements_of(pad_axis<int32_t>(array.view(), 1, 1, 0, -7).value()),
            (std::vector<int32_t>{-7, 1, 2, 3, -7, 4, 5, 6}));
  EXPECT_EQ(elements_of(pad_axis<int32_t>(array.view(), 0, 0, 1, 9).value()),
            (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 9, 9, 9}));
  // A transposed view pads like its contiguous copy.
  const base::NdArray<int32_t> padded = pad_axis<int32_t>(array.view().permute({1, 0}).value(), 1, 0, 1, 0).value();
  EXPECT_EQ(std::vector<size_t>(padded.shape().begin(), padded.shape().end()), (std::vector<size_t>{3, 3}));
  EXPECT_EQ(elements_of(padded), (std::vector<int32_t>{1, 4, 0, 2, 5, 0, 3, 6, 0}));
  const auto floats = base::NdArray<float>::filled({2, 0}, 1.0F).value();
  // The source holds no elements, so all 2 x 2 results are fill.
  EXPECT_EQ(elements_of(pad_axis<float>(floats.view(), 1, 2, 0, 0.5F).value()), std::vector<float>(4, 0.5F));
  // A padded size past size_t is returned as an error, unlike the axis beyond the rank below,
  // which stops.
  EXPECT_TRUE(std::holds_alternative<base::nd_error::ShapeOverflow>(
      pad_axis<int32_t>(array.view(), 0, SIZE_MAX, 1, 0).error()));
  EXPECT_EQ(panic_message([&] { (void)pad_axis<int32_t>(array.view(), 2, 1, 1, 0); }),
            "index out of bounds: the len is 2 but the index is 2");
}

}  // namespace
}  // namespace npu_alu
