/*
 * Checks `calculate_einsum` by contracting small tensors whose results can be worked out by hand,
 * then comparing the stored values or the exact error text. A call takes two operands, an output
 * tensor giving the wanted shape, layout and type, an optional bias pointer, and four letter
 * strings for lhs, rhs, output and bias, the last left empty when the pointer is null. The float
 * and Bfloat16 tests pin sums, layout and rounding, the Int8 test pins requantization, and the
 * last test pins which error wins. The tests share helpers but no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "executor_test_support.h"
#include "npu-executor-common/kernels/einsum.h"

namespace npu_executor_common {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the kernel test helpers
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;

// Folds success and failure into one string, so a call that wrongly succeeds shows up as "ok"
// against the expected message. The error is read only when the result holds no value.
std::string einsum_outcome(const base::Result<IrBuffer, base::Report>& result) {
  return result ? "ok" : result.error().message();
}

TEST(Einsum, Float32ContractsAndAddsTheBiasByLetters) {
  const std::vector<float> a = counted(6);       // [2, 3]
  const std::vector<float> b = counted(12, -5);  // [3, 4]
  // Starts at zero because the loops below accumulate into it.
  std::vector<float> product(8, 0.0F);
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      // Reference contraction over the shared letter b, in row-major order: output cell [i, j]
      // sits at i * 4 + j and sums a[i, k] * b[k, j] over the three values of k.
      for (size_t k = 0; k < 3; ++k) product[i * 4 + j] += a[i * 3 + k] * b[k * 4 + j];
    }
  }
  const TensorLike lhs = f32({2, 3}, a);
  const TensorLike rhs = f32({3, 4}, b);
  const TensorLike out = f32({2, 4});
  const auto matmul = calculate_einsum(lhs, rhs, out, nullptr, {"ab", "bc", "ac", ""});
  ASSERT_TRUE(matmul) << matmul.error().message();
  EXPECT_EQ(values_of(*matmul), product);

  // Empty output letters sum over both a and b, which leaves a single value, hence the rank-0
  // output shape.
  const auto dot = calculate_einsum(lhs, lhs, f32({}), nullptr, {"ab", "ab", "", ""});
  ASSERT_TRUE(dot) << dot.error().message();
  EXPECT_EQ(values_of(*dot), std::vector<float>{91});  // 1 + 4 + .. + 36

  const TensorLike bias = f32({4}, {100, 200, 300, 400});
  const auto biased = calculate_einsum(lhs, rhs, out, &bias, {"ab", "bc", "ac", "c"});
  ASSERT_TRUE(biased);
  // The bias is matched by its letter c, the output's column, and repeats for both rows. Flat
  // index 5 is row 1, column 1, so it gets 100 * (5 % 4 + 1) = 200.
  for (size_t k = 0; k < 8; ++k) EXPECT_EQ(values_of(*biased)[k], product[k] + 100.0F * static_cast<float>(k % 4 + 1));
  // The letter d does not occur in the output "ac", so the bias cannot be lined up with it and the
  // call fails.
  EXPECT_EQ(einsum_outcome(calculate_einsum(lhs, rhs, out, &bias, {"ab", "bc", "ac", "d"})), "invalid permutation");
}

// An output stored in another axis order, with gaps and an offset, or with an aligned tail
// receives the product at its own positions, the rest zero.
TEST(Einsum, OutputsLaidOutOtherwiseReceiveTheProductAtTheirPositions) {
  const TensorLike lhs = f32({2, 2}, {1, 2, 3, 4});
  const TensorLike rhs = f32({2, 3}, {1, 0, -1, 10, 20, 30});  // the product is [[21, 40, 59], [43, 80, 117]]
  const struct {
    npu_ir_common::Shape shape;
    // The whole buffer in memory order, gaps included. With strides 1 and 2, cell [i, j] lands at
    // i + 2j, so 43 at [1, 0] is second. With strides 4 and 1 and offset 1 it lands at 1 + 4i + j,
    // so 43 is at index 5.
    std::vector<float> stored;
  } cases[] = {
      {strided({{2, 1}, {3, 2}}), {21, 43, 40, 80, 59, 117}},
      {strided({{2, 4}, {3, 1}}, 1), {0, 21, 40, 59, 0, 43, 80, 117}},
      {aligned_rows(2, 3, 4), {21, 40, 59, 0, 43, 80, 117, 0}},
  };
  for (const auto& c : cases) {
    const auto product =
        calculate_einsum(lhs, rhs, TensorLike(c.shape, ElementKind::Float32), nullptr, {"ab", "bc", "ac", ""});
    ASSERT_TRUE(product) << product.error().message();
    EXPECT_EQ(values_of(*product), c.stored);
  }
}

// Letter a is in both operands and the output, so nothing is summed across elements and each
// position is a separate case.
TEST(Einsum, Bfloat16ResultsAreNarrowedByTheEinsumRule) {
  const auto bf16 = [](std::vector<uint16_t> codes) {
    // Read before the call below: the order in which arguments are evaluated is unspecified, so
    // `codes` might already be moved from when its size is taken.
    const size_t length = codes.size();
    return tensor(dims({length}), ElementKind::Bfloat16, std::move(codes));
  };
  // NaN of either sign is 0x7FC0; 2^-70 x -2^-70, an f32 subnormal, is -0; 1 + 2^-8 ties to 1.
  const auto result = calculate_einsum(bf16({0xFFC1, 0x1C80, 0x3F80}), bf16({0x3F80, 0x9C80, 0x3F80}), bf16({0, 0, 0}),
                                       nullptr, {"a", "a", "a", ""});
  ASSERT_TRUE(result) << result.error().message();
  // Compared as raw codes because float comparison would not do: NaN never equals itself, and -0
  // equals +0.
  EXPECT_EQ(values_of<uint16_t>(*result), (std::vector<uint16_t>{0x7FC0, 0x8000, 0x3F80}));
}

TEST(Einsum, Bfloat16OperandsAreWidenedWithSubnormalsFlushed) {
  const auto bf16 = [](std::vector<uint16_t> codes) {
    const size_t length = codes.size();
    return tensor(dims({length}), ElementKind::Bfloat16, std::move(codes));
  };
  // Each subnormal is a zero before it meets 2^100 (0x7180), and the sum of the one product is
  // +0: kept, 2^-133 x 2^100 would give 2^-33 (0x2F00). The smallest normal is kept:
  // 2^-126 x 2^100 = 2^-26 (0x3280).
  const auto result = calculate_einsum(bf16({0x0001, 0x8001, 0x007F, 0x0080}), bf16({0x7180, 0x7180, 0x7180, 0x7180}),
                                       bf16({0, 0, 0, 0}), nullptr, {"a", "a", "a", ""});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(values_of<uint16_t>(*result), (std::vector<uint16_t>{0x0000, 0x0000, 0x0000, 0x3280}));
}

// Builds a quantized Int8 type from min/max ranges. Leaving `axes` empty gives one parameter for
// the whole tensor; naming an axis gives one parameter for each index along it.
ElementType int8_type(std::vector<npu_ir_common::QuantizationParameter> parameters,
                      std::vector<npu_ir_common::AxisIndex> axes = {}) {
  return ElementType(ElementKind::Int8, QuantizationInfo{std::move(parameters), std::move(axes)});
}

TEST(Einsum, Int8RequantizesPerOutputChannelAndSaturates) {
  const ElementType unit = int8_type({{-128, 127}});  // scale 1, zero point 0
  // rhs channel 0 at scale 1, channel 1 at scale 2 (both zero point 0), along its axis c.
  const ElementType per_channel = int8_type({{-128, 127}, {-256, 254}}, {npu_ir_common::AxisIndex{1}});
  const TensorLike lhs = tensor(dims({1, 2}), unit, std::vector<int8_t>{3, 4});
  const TensorLike rhs = tensor(dims({2, 2}), per_channel, std::vector<int8_t>{1, 2, 5, 6});
  const TensorLike out(dims({1, 2}), unit);
  const auto result = calculate_einsum(lhs, rhs, out, nullptr, {"ab", "bc", "ac", ""});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(values_of<int8_t>(*result), (std::vector<int8_t>{23, 60}));  // 3 + 20, 2 x (6 + 24)

  // The two products below add up to 100 + 100 = 200 and -100 - 100 = -200, both outside Int8, so
  // the results must clamp to 127 and -128 instead of wrapping.
  const TensorLike big = tensor(dims({2}), unit, std::vector<int8_t>{100, -100});
  const TensorLike ones = tensor(dims({2}), unit, std::vector<int8_t>{1, 1});
  const auto high = calculate_einsum(big, tensor(dims({2}), unit, std::vector<int8_t>{1, -1}),
                                     TensorLike(dims({}), unit), nullptr, {"a", "a", "", ""});
  const auto low = calculate_einsum(big, tensor(dims({2}), unit, std::vector<int8_t>{-1, 1}),
                                    TensorLike(dims({}), unit), nullptr, {"a", "a", "", ""});
  ASSERT_TRUE(high && low);
  EXPECT_EQ(values_of<int8_t>(*high), std::vector<int8_t>{127});
  EXPECT_EQ(values_of<int8_t>(*low), std::vector<int8_t>{-128});

  // An rhs parameter with min = max = 0 has the scale 2^-52 and the zero point 0.
  const auto degenerate =
      calculate_einsum(ones, tensor(dims({2}), int8_type({{0, 0}}), std::vector<int8_t>{1, 1}),
                       TensorLike(dims({}), int8_type({{-0x1p-45, 127 * 0x1p-52}})), nullptr, {"a", "a", "", ""});
  ASSERT_TRUE(degenerate) << degenerate.error().message();
}

// Messages are compared in full, and some cases break two rules at once to pin which check reports
// first.
TEST(Einsum, RefusedOperandsAreErrors) {
  const ElementType unit = int8_type({{-128, 127}});
  const TensorLike i8 = tensor(dims({2}), unit, std::vector<int8_t>{1, 2});
  const TensorLike i8_scalar(dims({}), unit);
  const TensorLike f16 = tensor(dims({2}), ElementKind::Float16, std::vector<uint16_t>{0, 0});
  const TensorLike i32(dims({}), ElementType(ElementKind::Int32, QuantizationInfo{{{-1, 1}}, {}}));
  const TensorLike flat = f32({2}, {1, 2});
  // Declares two floats, 8 bytes, but holds one, 4 bytes. Its case also uses the invalid letter A,
  // so it shows that the buffer size is checked before the letters are read.
  const TensorLike short_flat = f32({2}, {1});
  // Results of the declared element count, in other sizes.
  const TensorLike matrix_lhs = f32({2, 4}, counted(8));
  const TensorLike matrix_rhs = f32({4, 3}, counted(12));
  const TensorLike i8_matrix = tensor(dims({2, 2}), unit, std::vector<int8_t>{1, 2, 3, 4});
  const TensorLike i8_transposed(dims({1, 4}), unit);
  // Both channels carry the same range, yet the tensor is refused as lhs: having an axis is what
  // counts, not differing values. An rhs may be per-channel, as the Int8 test above shows.
  const TensorLike i8_per_axis = tensor(dims({2}), int8_type({{-128, 127}, {-128, 127}}, {npu_ir_common::AxisIndex{0}}),
                                        std::vector<int8_t>{1, 2});
  // A range with min = max = 1 is refused, unlike the min = max = 0 range accepted in the Int8
  // test.
  const TensorLike infinite_zero = tensor(dims({2}), int8_type({{1, 1}}), std::vector<int8_t>{1, 2});
  const struct {
    // Some cases bind temporaries such as `f32({2, 2})` to these references. They live as long as
    // `cases` because brace initialization of an aggregate extends them; giving the struct a
    // constructor would end that and leave the references dangling.
    const TensorLike& lhs;
    const TensorLike& rhs;
    const TensorLike& out;
    EinsumEquations equations;
    std::string message;
  } cases[] = {
      {f16, f16, f16, {"a", "a", "a", ""}, "Einsum"},
      {i8, i8, i32, {"a", "a", "", ""}, "Einsum"},
      {flat, flat, flat, {"A", "A", "A", ""}, "Invalid string"},
      {flat, flat, flat, {"a", "aa", "a", ""}, "Invalid string"},
      {flat, flat, flat, {"a", "a", "b", ""}, "Requested output contains an index not found in inputs"},
      {flat, flat, f32({2, 2}), {"a", "a", "aa", ""}, "Requested output has duplicate index"},
      {flat, flat, f32({3}), {"a", "a", "a", ""}, "output shape([2]) is not equal to expected shape([3])"},
      {matrix_lhs, matrix_rhs, f32({3, 2}), {"ab", "bc", "ac", ""},
       "output shape([2, 3]) is not equal to expected shape([3, 2])"},
      {i8_matrix, i8_matrix, i8_transposed, {"ab", "cb", "ac", ""},
       "output shape([2, 2]) is not equal to expected shape([1, 4])"},
      {i8_per_axis, i8, i8_scalar, {"a", "a", "", ""}, "input/output tensors should be per-tensor quantized"},
      {i8, infinite_zero, i8_scalar, {"a", "a", "", ""}, "zero point is infinite when max == min != 0"},
      {i8, i8, i8_scalar, {"a", "A", "", ""}, "a,A->: Invalid string"},
      // The equations are read by the contraction, after the operands and their quantization.
      {i8_per_axis, i8, i8_scalar, {"a", "A", "", ""}, "input/output tensors should be per-tensor quantized"},
      {i8, infinite_zero, i8_scalar, {"a", "A", "", ""}, "zero point is infinite when max == min != 0"},
      {short_flat, flat, flat, {"A", "A", "A", ""},
       "shape range(8) exceeds the buffer(4):\nShapeWithStride { shape: [2], stride: [1] }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(einsum_outcome(calculate_einsum(c.lhs, c.rhs, c.out, nullptr, c.equations)), c.message) << c.message;
  }
  // A bias of another type than the sums' is refused after the contraction.
  const TensorLike bf16_bias = tensor(dims({2}), ElementKind::Bfloat16, std::vector<uint16_t>{0, 0});
  // The expected type in the message is that of the sums, not of the operands: f32 for Float32
  // operands and i32 for Int8 ones, so an Int8 contraction does not take a Float32 bias.
  EXPECT_EQ(einsum_outcome(calculate_einsum(flat, flat, f32({2}), &bf16_bias, {"a", "a", "a", "a"})),
            "Invalid type reference of `f32` to tensor of type `Bfloat16`");
  const TensorLike f32_bias = f32({2}, {0, 0});
  EXPECT_EQ(einsum_outcome(calculate_einsum(i8, i8, TensorLike(dims({2}), unit), &f32_bias, {"a", "a", "a", "a"})),
            "Invalid type reference of `i32` to tensor of type `Float32`");
}

}  // namespace
}  // namespace npu_executor_common
