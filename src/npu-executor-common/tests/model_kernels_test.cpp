// The ModelRewriter and ModelCompression kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "debug_messages.h"
#include "executor_test_support.h"
#include "npu-executor-common/aten/model_rewriter.h"
#include "npu-executor-common/kernels/model_compression.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace compression = npu_ir::model_compression;
namespace rewrite = npu_ir::model_rewriter;

// Success and failure are both reduced to text, so a test can compare the exact message without
// unpacking the result.
std::string kernel_outcome(const base::Result<IrBuffer, base::Report>& buffer) {
  return buffer ? "ok" : buffer.error().message();
}

// Data [10, 20, 30], RawInt32 indices [2, 0], a Float32 output of two.
TensorLikeMap selection_tensors() {
  return map_of(
      {f32({3}, {10, 20, 30}), tensor(dims({2}), ElementKind::RawInt32, std::vector<int32_t>{2, 0}), f32({2})});
}

// Three operators express one selection, positions 2 and 0 of [10, 20, 30], and must agree on [30,
// 10].
TEST(ModelRewriter, SelectionsAndThe32BitGatherGather) {
  const TensorLikeMap map = selection_tensors();
  rewrite::SparseSelect select;
  select.indices = indices({1});
  // The data has no position 9 and the map no tensor 9, yet the result matches that of the
  // symbolic selection, which sets no such field.
  select.dummy_index = 9;
  rewrite::SymSparseSelect symbolic;
  symbolic.indices = indices({1});
  const npu_ir::ModelRewriterOperator rewrites[] = {select, symbolic, rewrite::GatherI32{0, false}};
  for (const auto& each : rewrites) {
    // The selections name their index tensor in their own `indices` field and take the data as
    // sole input, whereas GatherI32 expects the index tensor as its second input.
    const std::vector<TensorIndex> inputs =
        std::holds_alternative<rewrite::GatherI32>(each) ? indices({0, 1}) : indices({0});
    const IrBuffer buffer = calculate_model_rewriter(map, inputs, TensorIndex{2}, each).value();
    EXPECT_EQ(values_of(buffer), (std::vector<float>{30, 10})) << fmt::format("{}", each);
  }
}

TEST(ModelRewriter, SelectionCountsAndValidCounts) {
  const TensorLikeMap map = selection_tensors();
  rewrite::SparseSelect two_indices;
  two_indices.indices = indices({1, 1});
  rewrite::SparseSelect one_index;
  one_index.indices = indices({1});
  // Here the inputs are one too many, in the next check the operator's own indices are. Both lists
  // must hold exactly one entry, and both fail with the same message.
  EXPECT_EQ(kernel_outcome(calculate_model_rewriter(map, indices({0, 0}), TensorIndex{2}, one_index)),
            "could not convert slice to array");
  EXPECT_EQ(kernel_outcome(calculate_model_rewriter(map, indices({0}), TensorIndex{2}, two_indices)),
            "could not convert slice to array");
  // Neither tensor 7 nor tensor 8 is in the map, and the call still succeeds with an empty buffer:
  // a ValidCount is answered without needing its tensors.
  const IrBuffer counted = calculate_model_rewriter(map, indices({7}), TensorIndex{8}, rewrite::ValidCount{}).value();
  EXPECT_TRUE(counted.is_empty());
  // The gather reads its index tensor from inputs[1], so a list of one input fails on the position
  // and not on a tensor lookup.
  EXPECT_EQ(kernel_outcome(calculate_model_rewriter(map, indices({0}), TensorIndex{2}, rewrite::GatherI32{0, false})),
            "index out of bounds: the len is 1 but the index is 1");
}

TEST(ModelRewriter, EachCalculationIsOneDebugEventBeforeItsChecks) {
  const TensorLikeMap map = selection_tensors();
  const std::vector<std::string> messages =
      debug_messages("npu_executor_common::operator::calculate::model_rewriter", [&] {
        // This selection has no indices and fails, but its event must be recorded all the same. It
        // would be lost if the event were emitted after the checks.
        EXPECT_FALSE(calculate_model_rewriter(map, indices({0, 1}), TensorIndex{2}, rewrite::SparseSelect{}));
        // A dim of -1 counts from the end and is accepted for one-dimensional data; the event
        // prints it as given, not normalized to 0.
        EXPECT_TRUE(calculate_model_rewriter(map, indices({0, 1}), TensorIndex{2}, rewrite::GatherI32{-1, true}));
      });
  ASSERT_EQ(messages.size(), 2U);
  // The first message is compared by its beginning, which leaves the fields printed after the axis
  // open; the second is compared whole.
  EXPECT_TRUE(
      messages[0].starts_with("calculate ModelRewriterOperator(inputs:[TensorIndex(0), TensorIndex(1)], "
                              "output:TensorIndex(2), SparseSelect { indices: [], axis: 0"))
      << messages[0];
  EXPECT_EQ(messages[1],
            "calculate ModelRewriterOperator(inputs:[TensorIndex(0), TensorIndex(1)], output:TensorIndex(2), "
            "GatherI32 { dim: -1, sparse_grad: true })");
}

TEST(ModelCompression, EachCalculationIsOneDebugEventBeforeItsChecks) {
  // With an empty map both calculations are bound to fail, so the two events can only come from
  // before the checks.
  const TensorLikeMap map;
  const std::vector<std::string> messages =
      debug_messages("npu_executor_common::operator::calculate::model_compression", [&] {
        EXPECT_FALSE(calculate_model_compression(map, indices({3}), TensorIndex{4}, compression::Fp32ToFp8e4{}));
        EXPECT_FALSE(calculate_model_compression(
            map, {}, TensorIndex{4}, compression::TypeEmulationCastIn{ElementKind::Float8e4m3, std::nullopt}));
      });
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "calculate ModelCompressionOperator(inputs:[TensorIndex(3)], output:TensorIndex(4), "
                          "Fp32ToFp8e4)",
                          "calculate ModelCompressionOperator(inputs:[], output:TensorIndex(4), TypeEmulationCastIn { "
                          "cast_type: Float8e4m3, scope: None })"}));
}

TEST(ModelCompression, ConversionsOfFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Inputs sit at 0 and 2, each followed by its output. The 8-bit float codes go to an output
  // declared RawInt8, which has the same width.
  const TensorLikeMap map =
      map_of({f32({4}, {1.0F, 448.0F, 1000.0F, nan}), TensorLike(dims({4}), ElementKind::RawInt8),
              f32({4}, {1.5F, -2.5F, 3.0e9F, nan}), TensorLike(dims({4}), ElementKind::RawInt32)});
  const IrBuffer codes =
      calculate_model_compression(map, indices({0}), TensorIndex{1}, compression::Fp32ToFp8e4{}).value();
  // 1.0 is 0x38 and 448, the largest finite value, is 0x7E. 1000 saturates to that same code,
  // while NaN keeps a code of its own, 0x7F.
  EXPECT_EQ(bytes_of(codes), (std::vector<uint8_t>{0x38, 0x7E, 0x7E, 0x7F}));
  // The kernel returns the codes as a buffer and leaves the type of the output's record as it was.
  EXPECT_EQ(map.index(TensorIndex{1}).element_type.kind(), ElementKind::RawInt8);
  const IrBuffer fixed = calculate_model_compression(map, indices({2}), TensorIndex{3}, compression::FpToFxp{}).value();
  // Halves round away from zero: -2.5 gives -3, where rounding to even would give -2. 3.0e9
  // saturates at the largest int32, and NaN ends up there too.
  EXPECT_EQ(values_of<int32_t>(fixed), (std::vector<int32_t>{2, -3, 2147483647, 2147483647}));
}

// The fixed-point values reach an output stored in another order or with an aligned tail at
// its own positions, the tail zero.
TEST(ModelCompression, FixedPointValuesGoIntoTheOutputsLayout) {
  // The rounded values in logical order are 2, -3, 3 and 4, 0, 6. With strides 1 and 2, element
  // (i, j) lies at i + 2 * j, which gives 2, 4, -3, 0, 3, 6. With rows aligned to four, each row
  // of three is followed by one zero.
  const struct {
    npu_ir_common::Shape shape;
    std::vector<int32_t> stored;
  } cases[] = {
      {dims({2, 3}), {2, -3, 3, 4, 0, 6}},
      {strided({{2, 1}, {3, 2}}), {2, 4, -3, 0, 3, 6}},
      {aligned_rows(2, 3, 4), {2, -3, 3, 0, 4, 0, 6, 0}},
  };
  for (const auto& c : cases) {
    // The input is dense in every case, so differences in the stored order come from the output's
    // shape alone.
    const TensorLikeMap map =
        map_of({f32({2, 3}, {1.5F, -2.5F, 3, 4.4F, 0.25F, 6}), TensorLike(c.shape, ElementKind::RawInt32)});
    const IrBuffer fixed =
        calculate_model_compression(map, indices({0}), TensorIndex{1}, compression::FpToFxp{}).value();
    EXPECT_EQ(values_of<int32_t>(fixed), c.stored);
  }
}

TEST(ModelCompression, TypeEmulations) {
  const npu_ir_common::QuantizationInfo identity{{{-8, 7}}, {}};
  // Tensors 0, 2 and 5 are the inputs. Tensors 1, 3 and 6 are their outputs, and tensor 4 is an
  // output of the wrong type for the integer emulation.
  const TensorLikeMap map = map_of({tensor(dims({1}), ElementKind::RawInt8, std::vector<uint8_t>{0x38}), f32({1}),
                                    tensor(dims({3}), npu_ir_common::ElementType(ElementKind::DoubleInt4, identity),
                                           std::vector<uint8_t>{0x01, 0xFF, 0x7F}),
                                    TensorLike(dims({3}), ElementKind::Float64), f32({3}), f32({1}, {2.5F}),
                                    TensorLike(dims({1}), ElementKind::Float64)});
  const compression::TypeEmulationCastIn as_fp8{ElementKind::Float8e4m3, std::nullopt};
  const compression::TypeEmulationCastIn as_int4{ElementKind::RawInt4, std::nullopt};
  // The RawInt8 byte is read as a code of the cast type: 0x38 as Float8e4m3 is 1.0.
  EXPECT_EQ(values_of(calculate_model_compression(map, indices({0}), TensorIndex{1}, as_fp8).value()),
            (std::vector<float>{1.0F}));
  // A DoubleInt4 element takes a whole byte and is read as a signed 8-bit number, not split into
  // halves: 0xFF gives -1 and 0x7F gives 127, well outside the range of a 4-bit integer.
  EXPECT_EQ(values_of<double>(calculate_model_compression(map, indices({2}), TensorIndex{3}, as_int4).value()),
            (std::vector<double>{1.0, -1.0, 127.0}));
  // The floating-point emulation above wrote f32, but the integer one insists on a float64 output.
  EXPECT_EQ(kernel_outcome(calculate_model_compression(map, indices({2}), TensorIndex{4}, as_int4)),
            "output tensor of type emulation in should be float64");
  // Not a RawInt8 input: an ordinary cast.
  EXPECT_EQ(values_of<double>(calculate_model_compression(map, indices({5}), TensorIndex{6}, as_fp8).value()),
            (std::vector<double>{2.5}));
  EXPECT_EQ(
      values_of<double>(
          calculate_model_compression(map, indices({5}), TensorIndex{6}, compression::TypeEmulationCastOut{}).value()),
      (std::vector<double>{2.5}));
}

TEST(ModelCompression, Errors) {
  // Tensor 1 has as many elements as tensor 0 but one dimension more, and tensor 2 is neither f32
  // nor filled with data.
  const TensorLikeMap map = map_of({f32({2, 3}, {1, 2, 3, 4, 5, 6}), TensorLike(dims({2, 3, 1}), ElementKind::RawInt8),
                                    TensorLike(dims({1}), ElementKind::Float16), f32({1})});
  // The messages also fix the order of the checks. Input 2 with the absent output 9 reports the
  // input's type, so that is checked before the output is looked up. An empty input list is worded
  // differently by kind: the emulation converts the list to a fixed size, while FpToFxp indexes
  // into it. The last case shows that equal element counts do not make up for a different number
  // of dimensions.
  const struct {
    std::vector<TensorIndex> inputs;
    TensorIndex output;
    npu_ir::ModelCompressionOperator kind;
    std::string message;
  } cases[] = {
      {indices({0, 0}), TensorIndex{3}, compression::TypeEmulationCastOut{}, "could not convert slice to array"},
      {{},
       TensorIndex{3},
       compression::TypeEmulationCastIn{ElementKind::Float32, std::nullopt},
       "could not convert slice to array"},
      {{}, TensorIndex{3}, compression::FpToFxp{}, "index out of bounds: the len is 0 but the index is 0"},
      {indices({9}), TensorIndex{3}, compression::Fp32ToFp8e4{}, "no tensor exists for 9"},
      {indices({2}), TensorIndex{9}, compression::Fp32ToFp8e4{},
       "Invalid type reference of `f32` to tensor of type `Float16`"},
      {indices({0}), TensorIndex{1}, compression::Fp32ToFp8e4{},
       "invalid new sizes: self.ndim() (3) != sizes.len() (2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kernel_outcome(calculate_model_compression(map, c.inputs, c.output, c.kind)), c.message)
        << fmt::format("{}", c.kind);
  }
}

}  // namespace
}  // namespace npu_executor_common
