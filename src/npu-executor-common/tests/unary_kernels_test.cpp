/*
 * Checks the elementwise kernels that test for NaN, flip the lowest bit of bytes and clip doubles
 * to bounds. Small arrays built in place are passed as views, and the results are compared as flat
 * element lists, or element by element where the sign of a zero or a NaN matters. Besides plain
 * values the inputs cover rank zero, empty and transposed shapes, and bounds that make the clip
 * panic.
 */
#include "npu-executor-common/elementwise/unary_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/testing/panic_message.h"
#include "kernel_tensors.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::bf16;
using npu_ir_common::f16;
using testing::array;
using testing::elements_of;

// Makes 16-bit floats from raw codes, so that infinities and NaNs of chosen sign and payload can
// be written directly.
template <class Half>
std::vector<Half> halves(std::initializer_list<uint16_t> codes) {
  std::vector<Half> out;
  for (const uint16_t code : codes) out.push_back(Half::from_bits(code));
  return out;
}

TEST(MapIsNan, EachFloatLayout) {
  // With all exponent bits set, a zero mantissa is an infinity and anything else a NaN: 0x7C00 is
  // not a NaN, 0x7C01 is.
  const std::vector<bool> expected{false, true, false, true, true, false};
  EXPECT_EQ(elements_of(map_is_nan(array({6}, halves<f16>({0x7C00, 0x7C01, 0xFC00, 0xFE00, 0x7FFF, 0x0001})).view())),
            expected);
  EXPECT_EQ(elements_of(map_is_nan(array({2, 2}, halves<bf16>({0x7F80, 0x7F81, 0xFF80, 0xFFC0})).view())),
            (std::vector<bool>{false, true, false, true}));
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(elements_of(map_is_nan(array<float>({4}, {std::nanf(""), -std::nanf(""), inf, -inf}).view())),
            (std::vector<bool>{true, true, false, false}));
  EXPECT_EQ(elements_of(map_is_nan(array<double>({2}, {-std::nan(""), 0.0}).view())), (std::vector<bool>{true, false}));
}

TEST(MapIsNan, ShapesRankZeroEmptyAndStrided) {
  // A shape without axes still holds one element, read with an empty index.
  const auto scalar = map_is_nan(array<float>({}, {std::nanf("")}).view());
  EXPECT_EQ(scalar.rank(), 0U);
  EXPECT_TRUE(scalar.get({}));
  const auto empty = map_is_nan(base::NdArray<double>::filled({2, 0}).value().view());
  EXPECT_EQ(std::vector<size_t>(empty.shape().begin(), empty.shape().end()), (std::vector<size_t>{2, 0}));
  // A transposed input gives, at every index, what its contiguous copy gives.
  const auto values = array<float>({2, 3}, {std::nanf(""), 1, 2, 3, std::nanf(""), 5});
  const auto transposed = map_is_nan(values.view().permute({1, 0}).value());
  EXPECT_EQ(elements_of(transposed), (std::vector<bool>{true, false, false, true, false, false}));
}

TEST(MapBitNot, ExclusiveOrsEveryByteWithOne) {
  // 0 and 1 swap; any other byte keeps its upper bits.
  const auto input = array<uint8_t>({6}, {0, 1, 2, 3, 0x80, 0xFF});
  EXPECT_EQ(elements_of(map_bit_not(input.view())), (std::vector<uint8_t>{1, 0, 3, 2, 0x81, 0xFE}));
}

TEST(MapClip, HoldsValuesWithinTheBounds) {
  const auto clipped = map_clip(array<double>({5}, {-0.0, 0.5, -3, 7, std::nan("")}).view(), 0.0, 1.0);
  // Compared by bits because -0.0 == 0.0: the value is not below the bound 0.0, so it must come
  // back with its sign.
  EXPECT_EQ(std::bit_cast<uint64_t>(clipped.get({0})), std::bit_cast<uint64_t>(-0.0));
  EXPECT_EQ(clipped.get({1}), 0.5);
  EXPECT_EQ(clipped.get({2}), 0.0);
  EXPECT_EQ(clipped.get({3}), 1.0);
  EXPECT_TRUE(std::isnan(clipped.get({4})));
  EXPECT_EQ(elements_of(map_clip(array<double>({2}, {-5, 5}).view(), 2.0, 2.0)), (std::vector<double>{2.0, 2.0}));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(elements_of(map_clip(array<double>({1}, {-1e300}).view(), -inf, inf)), (std::vector<double>{-1e300}));
  // The bounds are reversed, yet with no element to clip there is no panic; with one element the
  // same bounds do panic.
  EXPECT_EQ(map_clip(base::NdArray<double>::filled({0}).value().view(), 2.0, 1.0).size(), 0U);
  EXPECT_EQ(base::testing::panic_message([] { map_clip(array<double>({1}, {0}).view(), 2.0, 1.0); }),
            "min > max, or either was NaN. min = 2.0, max = 1.0");
  EXPECT_EQ(base::testing::panic_message([] { map_clip(array<double>({1}, {0}).view(), std::nan(""), 1.0); }),
            "min > max, or either was NaN. min = NaN, max = 1.0");
}

}  // namespace
}  // namespace npu_executor_common
