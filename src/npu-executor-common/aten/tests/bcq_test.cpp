/*
 * Checks the binary-coded linear and convolution kernels on hand-computed layers. Small builders
 * make the operand tensors, and kLayer gives the kernels the indices under which the map holds
 * them. A kernel multiplies the input by signs, scales the plane results, sums them and adds the
 * bias. The error table also fixes which of two faults in one layer is reported.
 */
#include "npu-executor-common/aten/bcq.h"

#include <gtest/gtest.h>

#include <string>

#include "npu-executor-common/tests/executor_test_support.h"

namespace npu_executor_common {
namespace {

using namespace testing;

// Without values the buffer stays unset, which is how the output operands are passed: they give
// only a type and a shape.
TensorLike f64(std::vector<uint64_t> sizes, std::vector<double> values = {}) {
  TensorLike t(dims(std::move(sizes)), ElementKind::Float64);
  if (!values.empty()) t.buffer = IrBuffer::from_vec(std::move(values));
  return t;
}

TensorLike binary(std::vector<uint64_t> sizes, std::vector<uint8_t> bytes) {
  return tensor(dims(std::move(sizes)), ElementKind::RawInt8, std::move(bytes));
}

// input, binary weight, weight, bias, output under 0..4.
const BcqTensors kLayer{TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, TensorIndex{4}};

// One output channel of two planes over K = 2: signs [[1, -1], [1, 1]], scales 0.5 and 0.25,
// bias 1.
TensorLikeMap two_plane_layer(TensorLike input, TensorLike bias = f64({1}, {1}), TensorLike output = f64({})) {
  // The input is a row multiplied by the 2x2 sign matrix, so each column is one plane and the
  // scales follow the columns.
  return map_of({std::move(input), binary({2, 2}, {1, 0, 7, 1}), f64({1, 2, 1}, {0.5, 0.25}), std::move(bias),
                 std::move(output)});
}

TEST(BcqKernels, SignsOfBinaryWeights) {
  // Only 0 becomes -1; any other byte here, 7 as well as 1, becomes 1.
  const TensorLike signs = binary_weight_to_signs(binary({4}, {1, 0, 7, 0})).value();
  EXPECT_EQ(signs.element_type.kind(), ElementKind::Float64);
  EXPECT_EQ(values_of<double>(signs.buffer), (std::vector<double>{1, -1, 1, -1}));
}

TEST(BcqKernels, LinearScalesThePlanesOfAZeroDimensionalResult) {
  const IrBuffer result = calculate_bcq_linear(two_plane_layer(f32({1, 2}, {1, 2})), kLayer).value();
  // The planes are 1*1 + 2*1 = 3 and 1*-1 + 2*1 = 1, so the result is 0.5*3 + 0.25*1 + 1 = 2.75.
  EXPECT_EQ(values_of<double>(result), (std::vector<double>{2.75}));
}

TEST(BcqKernels, PlaneResultsAreCutTowardZeroWithinTheI32Range) {
  const struct {
    float input;
    double plane;
  } cases[] = {{2.7F, 2}, {-2.7F, -2}, {3.0e10F, 2147483648.0}, {-3.0e10F, -2147483648.0}};
  for (const auto& c : cases) {
    // One plane with sign 1, scale 1 and bias 0 makes the output the cut plane result itself. The
    // upper limit shows as 2147483648 because INT32_MAX has no exact 32-bit float and rounds up to
    // 2^31.
    const TensorLikeMap map =
        map_of({f32({1, 1}, {c.input}), binary({1, 1}, {1}), f64({1, 1, 1}, {1}), f64({1}, {0}), f64({})});
    EXPECT_EQ(values_of<double>(calculate_bcq_linear(map, kLayer).value()), (std::vector<double>{c.plane})) << c.input;
  }
}

TEST(BcqKernels, ConvPadsTheLastAxisFromItsPair) {
  const std::vector<uint64_t> ones{1};
  const TensorLikeMap map =
      map_of({f32({1, 1, 2}, {1, 2}), binary({1, 1, 2}, {1, 1}), f64({1, 1, 1}, {1}), f64({1}, {0}), f64({1, 1, 2})});
  const std::vector<std::pair<uint64_t, uint64_t>> after{{1, 0}};
  // The first number of the pair pads behind the data: [1, 2, 0] under a kernel of two ones gives
  // 3 and 2.
  EXPECT_EQ(values_of<double>(calculate_bcq_conv(map, kLayer, {after, ones, ones, 1}).value()),
            (std::vector<double>{3, 2}));
  const std::vector<std::pair<uint64_t, uint64_t>> before{{0, 1}};
  // The second number pads in front: [0, 1, 2] gives 1 and 3.
  EXPECT_EQ(values_of<double>(calculate_bcq_conv(map, kLayer, {before, ones, ones, 1}).value()),
            (std::vector<double>{1, 3}));
}

TEST(BcqKernels, Errors) {
  const struct {
    TensorLikeMap map;
    std::string message;
  } cases[] = {
      {two_plane_layer(f32({1, 2}, {1, 2}), f64({2, 1}, {1, 1})), "invalid shape: expected one dim, got [2, 1]"},
      // The bias is read after the plane results.
      {two_plane_layer(f32({1, 3}, {1, 2, 3}), f64({2, 1}, {1, 1})),
       "Internal torch error: mat1 and mat2 shapes cannot be multiplied (1x3 and 2x2)"},
      {two_plane_layer(f32({1, 2}, {1, 2}), f64({1}, {1}), f32({})),
       "output tensor of BcqLinear should be float64, got f32"},
      {two_plane_layer(f32({1, 3}, {1, 2, 3})),
       "Internal torch error: mat1 and mat2 shapes cannot be multiplied (1x3 and 2x2)"},
      {map_of({f32({1, 2}, {1, 2})}), "no tensor exists for 1"},
      // Every operand is looked up before the input, too short for its shape, is imported.
      {map_of({f32({1, 2}, {1}), binary({2, 2}, {1, 0, 7, 1})}), "no tensor exists for 2"},
  };
  for (const auto& c : cases) {
    const auto result = calculate_bcq_linear(c.map, kLayer);
    EXPECT_EQ(result ? "ok" : result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace npu_executor_common
