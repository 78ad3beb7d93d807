// The ATen-style kinds of matrix products, joins and splits, indexing, resampling and
// normalization computed through libtorch, narrow operands widened first, a training batch norm's
// running statistics through the operator driver, and the arity and libtorch texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-executor-common/aten/aten_calculate.h"
#include "npu-executor-common/operator/operator_calculate.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace aten = npu_ir_aten::aten;
using npu_ir_aten::AtenOp;
using npu_ir_aten::ScalarBool;
using npu_ir_aten::ScalarInt;
using Buffers = base::Result<std::vector<IrBuffer>, base::Report>;

// Reduces a result to one string, so a success and an exact error text can stand in the same table
// column. It sees returned errors; a failed assertion is a panic and has to be caught with
// panic_message instead.
std::string outcome_of(const Buffers& buffers) { return buffers ? "ok" : buffers.error().message(); }

// Each output's values as floats.
std::vector<std::vector<float>> floats_of(const Buffers& buffers) {
  // Keeps one inner vector per output, so a comparison also checks how many outputs there are and
  // how long each one is. The result is taken as a success without looking at its error.
  std::vector<std::vector<float>> out;
  for (const IrBuffer& buffer : buffers.value()) out.push_back(values_of(buffer));
  return out;
}

// The values are given flat, so there must be as many of them as the product of the sizes: {1, 4}
// takes four.
TensorLike i8(std::vector<uint64_t> sizes, std::vector<int8_t> values) {
  return tensor(dims(std::move(sizes)), ElementKind::RawInt8, std::move(values));
}

// The values are raw 16-bit patterns, not numbers to convert: 0x3F80 is 1.0 and 0x4000 is 2.0.
TensorLike bf16(std::vector<uint64_t> sizes, std::vector<uint16_t> values) {
  return tensor(dims(std::move(sizes)), ElementKind::Bfloat16, std::move(values));
}

// The same operands are computed into outputs of different kinds, so the expected values differ
// through the output's kind alone. An operand or output is named by its position in the list given
// to map_of, counted from 0.
TEST(AtenWidening, NarrowOperandsAreWidenedToTheOutputsType) {
  // 1 + 256 is 257 in float32 and rounds to 256 (0x4380) in bf16.
  const TensorLikeMap map = map_of({
      i8({1, 4}, std::vector<int8_t>(4, 100)),
      i8({4, 1}, std::vector<int8_t>(4, 100)),
      TensorLike(dims({1, 1}), ElementKind::RawInt32),
      TensorLike(dims({1, 1}), ElementKind::RawInt8),
      bf16({1, 2}, {0x3F80, 0x3F80}),
      bf16({2, 1}, {0x3F80, 0x4380}),
      f32({1, 1}),
      TensorLike(dims({1, 1}), ElementKind::Bfloat16),
      i8({1}, {127}),
      i8({1}, {-128}),
      TensorLike(dims({1}), ElementKind::RawInt9),
      TensorLike(dims({1}), ElementKind::RawInt8),
  });
  // Runs one operator into a single existing entry and hands back its buffer. The entry at output
  // supplies the kind, which is how a caller chooses between the wide and the narrow result.
  const auto computed = [&](std::initializer_list<uint64_t> inputs, uint64_t output, AtenOp op) {
    return calculate_aten_op(map, indices(inputs), indices({output}), op).value()[0];
  };
  // Each of the four products is 100 * 100 = 10000 and their sum is 40000, which neither int8 nor
  // int16 can hold. The value comes out whole because the operands are widened before the product,
  // not after it.
  EXPECT_EQ(values_of<int32_t>(computed({0, 1}, 2, AtenOp(aten::Mm{}))), (std::vector<int32_t>{40000}));
  // Into its own type libtorch's int8 product wraps: 40000 mod 256.
  EXPECT_EQ(values_of<int8_t>(computed({0, 1}, 3, AtenOp(aten::Mm{}))), (std::vector<int8_t>{64}));
  // The sum is 1 * 1 + 1 * 256, with both operands in bf16 and the output in float32.
  EXPECT_EQ(values_of(computed({4, 5}, 6, AtenOp(aten::Mm{}))), (std::vector<float>{257}));
  // Between 256 and 512 neighbouring bf16 values are 2 apart, so 257 lies halfway between 256 and
  // 258 and the tie goes to the even pattern, 256.
  EXPECT_EQ(values_of<uint16_t>(computed({4, 5}, 7, AtenOp(aten::Mm{}))), (std::vector<uint16_t>{0x4380}));
  // 127 - 1 * (-128) = 255 is the largest value nine signed bits can hold. The nine-bit elements
  // are read back as int16.
  EXPECT_EQ(values_of<int16_t>(computed({8, 9}, 10, AtenOp(aten::SubTensor{ScalarInt{1}}))),
            (std::vector<int16_t>{255}));
  // With the operands swapped the difference is -128 - 127 = -255, still inside the nine-bit range
  // that starts at -256. This fixes which operand is subtracted and that the sign survives the
  // widening.
  EXPECT_EQ(values_of<int16_t>(computed({9, 8}, 10, AtenOp(aten::SubTensor{ScalarInt{1}}))),
            (std::vector<int16_t>{-255}));
  // In int8 the difference 255 keeps its low eight bits, 0xFF, which read as -1.
  EXPECT_EQ(values_of<int8_t>(computed({8, 9}, 11, AtenOp(aten::SubTensor{ScalarInt{1}}))), (std::vector<int8_t>{-1}));

  // The same over a list of tensors, and a batched product: the operands are positions.
  const std::vector<TensorLike> list{i8({1, 1, 2}, {100, 100}), i8({1, 2, 1}, {100, 100}),
                                     TensorLike(dims({1, 1, 1}), ElementKind::RawInt32)};
  // The batch holds one 1x2 by 2x1 product, 100 * 100 + 100 * 100 = 20000, again beyond int8 but
  // exact in the int32 output.
  EXPECT_EQ(
      values_of<int32_t>(calculate_aten_op_at(list, indices({0, 1}), indices({2}), AtenOp(aten::Bmm{})).value()[0]),
      (std::vector<int32_t>{20000}));
}

// Tensors 0 and 1 are bf16 and output 2 is float32, so a convolution of them takes the widened
// path. Tensors 4 and 5 are float32 like the output and do not, which is why the same dilation and
// bias are refused for the first pair and computed for the second.
TEST(AtenWidening, ChecksAndFailuresOfTheWidenedPath) {
  const TensorLikeMap map =
      map_of({bf16({1, 1, 3, 3}, std::vector<uint16_t>(9, 0x3F80)), bf16({1, 1, 1, 1}, {0x4000}), f32({1, 1, 3, 3}),
              f32({1}, {0.5F}), f32({1, 1, 3, 3}, std::vector<float>(9, 1)), f32({1, 1, 1, 1}, {2})});
  // Stride 1, no padding, one group and no transposition are fixed, so that dilation and bias are
  // the two things a case can vary.
  const auto convolution = [](std::vector<int64_t> dilation, std::optional<uint64_t> bias) {
    // The bias is a field of the operator that names a tensor, not one of its inputs, so a
    // convolution with a bias still takes two inputs.
    const std::optional<TensorIndex> bias_index = bias ? std::optional(TensorIndex{*bias}) : std::nullopt;
    return AtenOp(aten::Convolution{bias_index, {1, 1}, {0, 0}, std::move(dilation), false, {0, 0}, 1});
  };
  // Each case is computed into tensor 2. The kernel is 1x1, so a dilation of 2 does not change
  // which elements it reads, and the float32 pair can expect a plain success with it.
  const struct {
    std::vector<TensorIndex> inputs;
    AtenOp op;
    std::string outcome;
  } cases[] = {
      {indices({0, 1}), convolution({2, 2}, {}), "calculation with dilation is not supported yet"},
      {indices({0, 1}), convolution({1, 1}, 3), "calculation with bias is not supported yet"},
      // An empty dilation passes the check; libtorch wants one per spatial axis.
      {indices({0, 1}), convolution({}, {}),
       "Internal torch error: expected dilation to be a single integer value or a list of 2 values to match the "
       "convolution dimensions, but got dilation=[]"},
      {indices({4, 5}), convolution({2, 2}, 3), "ok"},
      // The operands and the output are looked up before any count is checked.
      {indices({0}), AtenOp(aten::Mm{}), "index out of bounds: the len is 1 but the index is 1"},
      {indices({0, 7}), AtenOp(aten::Mm{}), "no tensor exists for 7"},
      {indices({0, 1}), AtenOp(aten::Mm{}), "Internal torch error: self must be a matrix"},
  };
  // These cases end in a returned error or a success. A wrong operand count on the widened path
  // panics instead and is checked separately below.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of(calculate_aten_op(map, c.inputs, indices({2}), c.op)), c.outcome)
        << fmt::format("{:?}", base::dbg(c.op));
  }
  // Each of the nine elements is 1 * 2 = 2: the bf16 operands reach the float32 output without a
  // dilation or bias to refuse.
  EXPECT_EQ(floats_of(calculate_aten_op(map, indices({0, 1}), indices({2}), convolution({1, 1}, {})))[0],
            std::vector<float>(9, 2));
  // On the path without widening the bias in tensor 3 is added: 1 * 2 + 0.5 = 2.5.
  EXPECT_EQ(floats_of(calculate_aten_op(map, indices({4, 5}), indices({2}), convolution({1, 1}, 3)))[0],
            std::vector<float>(9, 2.5F));
  // A widened operator still has its kind's counts, checked after a convolution's own refusals.
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_aten_op(map, indices({0, 1, 1}), indices({2}), convolution({1, 1}, {})); }),
            "assertion failed: inputs.len() == 2 && outputs.len() == 1");
  // Three inputs are one too many, yet the refusal comes back as an error and no assertion fails.
  // With both a dilation and a bias present, the dilation is the one reported.
  EXPECT_EQ(outcome_of(calculate_aten_op(map, indices({0, 1, 1}), indices({2}), convolution({2, 2}, 3))),
            "calculation with dilation is not supported yet");
  // A dilation of 1 in both axes passes its check, so the bias is reported next, still ahead of
  // the count of inputs.
  EXPECT_EQ(outcome_of(calculate_aten_op(map, indices({0, 1, 1}), indices({2}), convolution({1, 1}, 3))),
            "calculation with bias is not supported yet");
}

TEST(AtenFamilies, ProductsJoinsSplitsIndexingAndResampling) {
  // The cases below refer to these entries by position, so a new tensor belongs at the end: one
  // inserted earlier would shift the numbers in the inputs and in the operators' own fields.
  // counted(n) gives 1 to n and counted(n, 0) gives 0 to n - 1.
  const TensorLikeMap map = map_of({
      f32({1, 2}, {1, 2}),
      f32({2, 1}, {3, 4}),
      f32({1, 1}, {1}),
      f32({2, 1, 2}, {1, 2, 3, 4}),
      f32({3, 2, 1}, counted(6)),
      f32({5}, counted(5, 0)),
      f32({2, 3}, counted(6, 0)),
      tensor(dims({2}), ElementKind::RawInt64, std::vector<int64_t>{2, 0}),
      f32({1, 1, 1, 2}, {1, 2}),
      f32({1, 2}, {1, 3}),
      f32({2, 1}, {1, 3}),
      f32({1}, {0}),
      f32({1}, {1}),
      tensor(dims({2}), ElementKind::Bool, std::vector<uint8_t>{0, 1}),
      f32({2, 2, 1}, counted(4)),
      f32({2}, {1, 2}),
      f32({4}, counted(4)),
  });
  // Addmm's two scalars weigh the added tensor first and the product second: 1 * 1 + 2 * 11 = 23,
  // and with a first scalar of 0 the result is 22. Baddbmm does this per batch: 1 + 1 * 1 + 2 * 2
  // = 6 and 1 + 3 * 3 + 4 * 4 = 26.
  const struct {
    AtenOp op;
    // Cat leaves this empty because its tensors are a field of the operator. The index lists, and
    // the weight of a layer norm, are fields too and do not appear here.
    std::vector<TensorIndex> inputs;
    // The sizes are part of the request, since the output tensors are made from them before the
    // call. {} is a scalar with one element and {0} is a tensor with none, as for the statistics
    // of a batch norm that does not train.
    std::vector<std::vector<uint64_t>> outputs;
    // The layer and group norms work on {1, 3}: mean 2 and variance 1 give {-1, 1}, followed by
    // the mean and the reciprocal of the deviation, 1. A weight of {1, 2} turns the first output
    // into {-1, 2}. The bilinear case aligns the corners, so its middle value is halfway, 1.5.
    std::vector<std::vector<float>> values;
  } cases[] = {
      {AtenOp(aten::Mm{}), indices({0, 1}), {{1, 1}}, {{11}}},
      {AtenOp(aten::Mm{}), indices({1, 0}), {{2, 2}}, {{3, 6, 4, 8}}},
      {AtenOp(aten::Addmm{ScalarInt{1}, ScalarInt{2}}), indices({2, 0, 1}), {{1, 1}}, {{23}}},
      {AtenOp(aten::Addmm{ScalarInt{0}, ScalarInt{2}}), indices({2, 0, 1}), {{1, 1}}, {{22}}},
      {AtenOp(aten::Baddbmm{ScalarInt{1}, ScalarInt{1}}), indices({2, 3, 14}), {{2, 1, 1}}, {{6, 26}}},
      {AtenOp(aten::Cat{indices({0, 2, 0}), 1}), {}, {{1, 5}}, {{1, 2, 1, 1, 2}}},
      {AtenOp(aten::SplitWithSizes{{2, 3}, 0}), indices({5}), {{2}, {3}}, {{0, 1}, {2, 3, 4}}},
      // One output of three pieces: the first fills it, the others are dropped.
      {AtenOp(aten::SplitCopyTensor{2, 0}), indices({5}), {{2}}, {{0, 1}}},
      {AtenOp(aten::UnbindCopyInt{0}), indices({16}), {{}, {}, {}, {}}, {{1}, {2}, {3}, {4}}},
      {AtenOp(aten::UnbindCopyInt{0}), indices({3}), {{1, 2}, {1, 2}}, {{1, 2}, {3, 4}}},
      {AtenOp(aten::UnbindCopyInt{1}), indices({6}), {{2}, {2}, {2}}, {{0, 3}, {1, 4}, {2, 5}}},
      {AtenOp(aten::ConstantPadNd{{1, 1}, ScalarBool{true}}), indices({0}), {{1, 4}}, {{1, 1, 2, 1}}},
      {AtenOp(aten::Repeat{{2, 1}}), indices({0}), {{2, 2}}, {{1, 2, 1, 2}}},
      // [None, i] keeps i at dimension 1; an absent list indexes nothing.
      {AtenOp(aten::IndexTensor{{{std::nullopt, TensorIndex{7}}}}), indices({6}), {{2, 2}}, {{2, 0, 5, 3}}},
      {AtenOp(aten::IndexTensor{{{TensorIndex{13}}}}), indices({6}), {{1, 3}}, {{3, 4, 5}}},
      {AtenOp(aten::IndexPut{{{TensorIndex{7}}}, false}), indices({5, 12}), {{5}}, {{1, 1, 1, 3, 4}}},
      {AtenOp(aten::UpsampleNearest2dVec{{}, {{2.0, 2.0}}}), indices({8}), {{1, 1, 2, 4}}, {{1, 1, 2, 2, 1, 1, 2, 2}}},
      {AtenOp(aten::UpsampleNearest2dVec{{{2, 4}}, {}}), indices({8}), {{1, 1, 2, 4}}, {{1, 1, 2, 2, 1, 1, 2, 2}}},
      {AtenOp(aten::UpsampleBilinear2dVec{{{1, 3}}, true, {}}), indices({8}), {{1, 1, 1, 3}}, {{1, 1.5, 2}}},
      {AtenOp(aten::NativeLayerNorm{{2}, {}, {}, 0}), indices({9}), {{1, 2}, {1, 1}, {1, 1}}, {{-1, 1}, {2}, {1}}},
      {AtenOp(aten::NativeGroupNorm{{}, {}, 1, 2, 1, 1, 0}),
       indices({9}),
       {{1, 2}, {1, 1}, {1, 1}},
       {{-1, 1}, {2}, {1}}},
      {AtenOp(aten::NativeLayerNorm{{2}, TensorIndex{15}, {}, 0}),
       indices({9}),
       {{1, 2}, {1, 1}, {1, 1}},
       {{-1, 2}, {2}, {1}}},
      {AtenOp(aten::NativeBatchNormLegitNoTraining{{}, {}, 0.1, 0}),
       indices({10, 11, 12}),
       {{2, 1}, {0}, {0}},
       {{1, 3}, {}, {}}},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the outputs of one case, which use the same keys, out of the
    // next.
    TensorLikeMap each = map;
    std::vector<TensorIndex> outputs;
    for (const std::vector<uint64_t>& sizes : c.outputs) {
      // Output keys count up from 100, clear of the operand keys 0 to 16. The size is read before
      // the push, so the first key is 100 itself.
      outputs.push_back(TensorIndex{100 + outputs.size()});
      each.insert(outputs.back(), f32(sizes));
    }
    // Comparing the nested vectors checks the number of buffers as well as their contents, so an
    // extra or missing output also fails.
    EXPECT_EQ(floats_of(calculate_aten_op(each, c.inputs, outputs, c.op)), c.values)
        << fmt::format("{:?}", base::dbg(c.op));
  }
}

TEST(AtenFamilies, ArityAndLibtorchTexts) {
  // The keys are 0 to 5. The cases below use 7, 8 and 9 on purpose as keys that have no tensor.
  const TensorLikeMap map =
      map_of({f32({2, 1, 2}, counted(4)), f32({3, 2, 1}, counted(6)), f32({2, 2}), f32({2}, {10, 10}),
              tensor(dims({2}), ElementKind::RawInt64, std::vector<int64_t>{0, 0}), f32({2}, {1, 2})});
  // These cases break an operator's count of inputs or outputs, which panics. Many name the absent
  // tensors 8 and 9 and still expect the assertion's text, so for these kinds the counts are
  // checked before any tensor is looked up.
  const struct {
    AtenOp op;
    std::vector<TensorIndex> inputs;
    std::vector<TensorIndex> outputs;
    std::string text;
  } stops[] = {
      {AtenOp(aten::Cat{indices({0}), 0}), indices({0}), indices({2}),
       "assertion failed: inputs.is_empty() && outputs.len() == 1"},
      {AtenOp(aten::SplitWithSizes{{1}, 0}),
       indices({0}),
       {},
       "assertion failed: inputs.len() == 1 && !outputs.is_empty()"},
      {AtenOp(aten::UnbindCopyInt{0}), indices({0, 0}), indices({2}),
       "assertion failed: inputs.len() == 1 && !outputs.is_empty()"},
      {AtenOp(aten::NativeBatchNormLegit{{}, {}, true, 0.1, 0}), indices({8, 8, 8}), indices({9}),
       "assertion failed: inputs.len() == 3 && outputs.len() == 3"},
      {AtenOp(aten::NativeBatchNormLegitNoStats{{}, {}, true, 0.1, 0}), indices({8, 8, 8}), indices({9, 9, 9}),
       "assertion failed: inputs.len() == 1 && outputs.len() == 3"},
      {AtenOp(aten::Addmm{ScalarInt{1}, ScalarInt{1}}), indices({8}), indices({9}),
       "assertion failed: inputs.len() == 3 && outputs.len() == 1"},
      {AtenOp(aten::EmbeddingBag{false, 0, false, {}, false, -1}), indices({8, 8, 8}), indices({9}),
       "assertion failed: inputs.len() == 3 && outputs.len() == 4"},
      {AtenOp(aten::MaxPool2dWithIndices{{2, 2}, {}, {0, 0}, {1, 1}, false}), indices({8}), indices({9}),
       "assertion failed: inputs.len() == 1 && outputs.len() == 2"},
      {AtenOp(aten::GridSampler2d{0, 0, false}), indices({8}), indices({9}),
       "assertion failed: inputs.len() == 2 && outputs.len() == 1"},
  };
  for (const auto& c : stops) {
    // The result is discarded because the call is expected not to return; the text of the panic is
    // what is compared.
    EXPECT_EQ(base::testing::panic_message([&] { (void)calculate_aten_op(map, c.inputs, c.outputs, c.op); }), c.text)
        << fmt::format("{:?}", base::dbg(c.op));
  }

  // These cases have acceptable counts and come back as returned errors: either a tensor that the
  // map does not hold, named by an input or by a field, or a refusal from libtorch passed on
  // behind a fixed prefix.
  const struct {
    AtenOp op;
    std::vector<TensorIndex> inputs;
    std::string text;
  } reports[] = {
      {AtenOp(aten::Bmm{}), indices({0, 1}),
       "Internal torch error: Expected size for first two dimensions of batch2 "
       "tensor to be: [2, 2] but got: [3, 2]."},
      {AtenOp(aten::Cat{{}, 0}), {}, "Internal torch error: torch.cat(): expected a non-empty list of Tensors"},
      {AtenOp(aten::Cat{indices({0, 7}), 0}), {}, "no tensor exists for 7"},
      {AtenOp(aten::ScatterReduceTwo{0, "add", true}), indices({3, 4, 5}),
       "Internal torch error: reduce argument must be either sum, prod, mean, amax or amin, got add"},
      {AtenOp(aten::IndexTensor{{{TensorIndex{9}}}}), indices({3}), "no tensor exists for 9"},
      // An absent list reaches libtorch as an empty one.
      {AtenOp(aten::IndexTensor{{}}), indices({3}), "Internal torch error: at least one index must be provided"},
      {AtenOp(aten::UpsampleNearest2dVec{{}, {}}), indices({0}),
       "Internal torch error: Must specify exactly one of output_size and scale_factors"},
  };
  for (const auto& c : reports) {
    // Output 2 is a 2x2 tensor for each case. Its sizes do not matter here, as the errors expected
    // come from the operands and fields.
    EXPECT_EQ(outcome_of(calculate_aten_op(map, c.inputs, indices({2}), c.op)), c.text)
        << fmt::format("{:?}", base::dbg(c.op));
  }
  // libtorch would read the statistics it does not have.
  EXPECT_EQ(outcome_of(calculate_aten_op(map, indices({0}), indices({2, 2, 2}),
                                         AtenOp(aten::NativeBatchNormLegitNoStats{{}, {}, false, 0.1, 0}))),
            "NativeBatchNormLegitNoStats computes only in training: it has no running statistics");
  // Over a list of tensors the fields' tensors are positions in it.
  const std::vector<TensorLike> list{map.index(TensorIndex{5}), map.index(TensorIndex{5}), f32({4})};
  // Positions 1 and 0 both hold {1, 2}, and position 2 is the output of four elements.
  EXPECT_EQ(floats_of(calculate_aten_op_at(list, {}, indices({2}), AtenOp(aten::Cat{indices({1, 0}), 0}))),
            (std::vector<std::vector<float>>{{1, 2, 1, 2}}));
  // Key 5 exists in the map above, but the list has three entries, so a tensor named by a field is
  // checked against the list's length just as an input is.
  EXPECT_EQ(
      outcome_of(calculate_aten_op_at(list, indices({0}), indices({2}), AtenOp(aten::IndexTensor{{{TensorIndex{5}}}}))),
      "index out of bounds: the len is 3 but the index is TensorIndex(5)");
  // Inputs are resolved before the weight: input 1 is reported first.
  const AtenOp norm(aten::NativeBatchNormLegit{TensorIndex{8}, {}, true, 0.1, 0});
  // Input 7 and weight 8 are both absent, so the message tells which lookup runs first.
  EXPECT_EQ(outcome_of(calculate_aten_op(map, indices({3, 7, 3}), indices({2, 2, 2}), norm)), "no tensor exists for 7");
  // With the three inputs present, the lookup goes on to the weight and reports 8.
  EXPECT_EQ(outcome_of(calculate_aten_op(map, indices({3, 3, 3}), indices({2, 2, 2}), norm)), "no tensor exists for 8");
}

// libtorch uses a batch norm's vectors (one value per channel), an average-pooling gradient's
// planes (as the input's), the index values of a
// frequency-scaled embedding gradient (a count per id) and of a max-pool gradient (the input
// plane's positions, -1 for none) and a bag's offsets without checking them, and leaves a grid
// sampler's output unwritten for a mode it does not know: such operands are refused before the
// call. Short vectors and indices past the ends would read and write libtorch's heap (far away
// they end the process); a decreasing offset reads before the indices or leaves bags unwritten.
TEST(AtenFamilies, OperandsAndModesLibtorchTrustsAreCheckedFirst) {
  const auto ids = [](std::vector<int64_t> values) {
    // The count is taken before the values are moved into the tensor, after which the vector's
    // size can no longer be relied on.
    const uint64_t count = values.size();
    return tensor(dims({count}), ElementKind::RawInt64, std::move(values));
  };
  // Four weight rows make 0 to 3 the valid ids. The padding index of -1 does not make -1 a valid
  // id once the gradient is scaled by frequency.
  const AtenOp scaled(aten::EmbeddingDenseBackward{4, -1, true});
  // 2x2 windows placed 2 apart, without padding, reduce a 4x4 plane to 2x2, which fits the shapes
  // that pooling builds.
  const AtenOp pooled(aten::MaxPool2dWithIndicesBackward{{2, 2}, {2, 2}, {0, 0}, {1, 1}, false});
  // The gradient has three rows, one per id, so a case must pass three positions. The output has
  // one row for each of the four weights.
  const auto embedding = [&](const AtenOp& op, TensorLike positions) {
    const TensorLikeMap map = map_of({f32({3, 2}, counted(6)), std::move(positions), f32({4, 2})});
    return outcome_of(calculate_aten_op(map, indices({0, 1}), indices({2}), op));
  };
  // The indices are flat positions in the 4x4 input plane, hence 0 to 15, one for each of the four
  // pooled values.
  const auto pooling = [&](std::vector<int64_t> values) {
    const TensorLikeMap map =
        map_of({f32({1, 1, 2, 2}, counted(4)), f32({1, 1, 4, 4}, counted(16)),
                tensor(dims({1, 1, 2, 2}), ElementKind::RawInt64, std::move(values)), f32({1, 1, 4, 4})});
    return outcome_of(calculate_aten_op(map, indices({0, 1, 2}), indices({3}), pooled));
  };
  // Without a closing offset each offset starts a bag, so the sizes of the result and of the
  // per-bag outputs follow from the number of offsets. This is mode 0, the sum.
  const auto bags = [&](std::vector<int64_t> offsets) {
    // Read before the offsets are moved away, because the output tensors below need it.
    const uint64_t count = offsets.size();
    const TensorLikeMap map =
        map_of({f32({4, 3}, counted(12)), ids({0, 1, 2}), ids(std::move(offsets)), f32({count, 3}),
                tensor(dims({0}), ElementKind::RawInt64, std::vector<int64_t>{}),
                TensorLike(dims({count}), ElementKind::RawInt64), TensorLike(dims({count}), ElementKind::RawInt64)});
    return outcome_of(calculate_aten_op(map, indices({0, 1, 2}), indices({3, 4, 5, 6}),
                                        AtenOp(aten::EmbeddingBag{false, 0, false, {}, false, -1})));
  };
  // The three ids in one bag, or in none, in max mode.
  const auto max_bags = [&](std::vector<int64_t> offsets, bool last) {
    // When the last offset closes the final bag it starts none itself: {0, 3} gives 2 - 1 = 1 row
    // and {0} gives 0. The test for an empty list keeps the unsigned subtraction from wrapping
    // around.
    const uint64_t rows = offsets.size() - (last && !offsets.empty() ? 1 : 0);
    // In max mode the second output has an entry for each of the three ids, and the fourth a
    // position for each bag and column, so the shapes differ from those of the sum.
    const TensorLikeMap map =
        map_of({f32({4, 3}, counted(12)), ids({0, 1, 2}), ids(std::move(offsets)), f32({rows, 3}),
                TensorLike(dims({3}), ElementKind::RawInt64), TensorLike(dims({rows}), ElementKind::RawInt64),
                TensorLike(dims({rows, 3}), ElementKind::RawInt64)});
    return outcome_of(calculate_aten_op(map, indices({0, 1, 2}), indices({3, 4, 5, 6}),
                                        AtenOp(aten::EmbeddingBag{false, 2, false, {}, last, -1})));
  };
  // The grid is zeros, the centre of the image, so the coordinates are valid and the two mode
  // numbers alone decide the outcome.
  const auto sampling = [&](int64_t interpolation, int64_t padding) {
    const TensorLikeMap map = map_of({f32({1, 1, 4, 4}, counted(16)), f32({1, 2, 2, 2}, std::vector<float>(8, 0)),
                                      f32({1, 1, 2, 2})});
    return outcome_of(calculate_aten_op(map, indices({0, 1}), indices({2}),
                                        AtenOp(aten::GridSampler2d{interpolation, padding, false})));
  };
  // Channels 4: weight, bias and running statistics of 4 elements, or of the sizes given.
  const auto normalizing = [&](const AtenOp& op, uint64_t mean, uint64_t variance) {
    // Tensors 1 and 2 are the running mean and variance, with the lengths under test. Tensor 3 has
    // the four elements that match the channels, and tensor 4 has two, for a case to name as a
    // weight or bias that is too short.
    const TensorLikeMap map =
        map_of({f32({2, 4, 3}, counted(24)), f32({mean}, std::vector<float>(mean, 0)),
                f32({variance}, std::vector<float>(variance, 1)), f32({4}, std::vector<float>(4, 1)),
                f32({2}, {1, 1}), f32({2, 4, 3}), f32({4}), f32({4})});
    // The kind without statistics takes the input alone, while the other batch norms take the
    // running mean and variance as well. Passing three inputs to it would fail its count assertion
    // before any length is checked.
    const bool statistics = op.get_if<aten::NativeBatchNormLegitNoStats>() == nullptr;
    return outcome_of(calculate_aten_op(map, statistics ? indices({0, 1, 2}) : indices({0}), indices({5, 6, 7}), op));
  };
  const auto pooled_gradient = [&](const AtenOp& op, std::vector<uint64_t> gradient,
                                   std::vector<uint64_t> input = {1, 2, 4, 4}) {
    // A zero among the sizes makes the product 0, so an empty tensor gets an empty list of values.
    const auto count = [](const std::vector<uint64_t>& sizes) {
      uint64_t product = 1;
      for (const uint64_t size : sizes) product *= size;
      return product;
    };
    // Counted ahead of the call because gradient is moved in one argument and its count is needed
    // in another, and C++ does not fix the order in which the two are evaluated.
    const uint64_t gradient_count = count(gradient);
    // The output has the input's sizes, as a pooling gradient is spread back over the input.
    const TensorLikeMap map = map_of({f32(std::move(gradient), std::vector<float>(gradient_count, 1)),
                                      f32(input, std::vector<float>(count(input), 1)), f32(input)});
    return outcome_of(calculate_aten_op(map, indices({0, 1}), indices({2}), op));
  };
  // It has no window of its own, so a 3x3 gradient is as acceptable for a 4x4 input as a 2x2 one.
  const AtenOp adaptive(aten::AdaptiveAvgPool2dBackward{});
  // Eight columns of 2x2 blocks folded into a 2-channel 4x4 image, the blocks 2 apart.
  const auto folding = [&](std::vector<int64_t> dilation, std::vector<int64_t> padding) {
    // The 8 is 2 channels times the 2x2 values of a block, and the 4 is the number of places for a
    // block in the 4x4 image, two along each axis.
    const TensorLikeMap map = map_of({f32({1, 8, 4}, counted(32)), f32({1, 2, 4, 4})});
    return outcome_of(calculate_aten_op(
        map, indices({0}), indices({1}),
        AtenOp(aten::Col2im{{4, 4}, {2, 2}, std::move(dilation), std::move(padding), {2, 2}})));
  };
  // The window and step of 2 turn a 4x4 input into 2x2, so a gradient of {1, 2, 2, 2} fits the
  // default input.
  const AtenOp averaged(aten::AvgPool2dBackward{{2, 2}, {2, 2}, {0, 0}, false, true, {}});
  // Weight and bias are both tensor 3, which has the right length, so a refusal in these cases
  // comes from the running statistics.
  const AtenOp training(aten::NativeBatchNormLegit{TensorIndex{3}, TensorIndex{3}, true, 0.1, 1e-5});
  const std::string outside = "which is not in the valid range";
  const std::string decreasing = "below the offset before it: a bag cannot end before it begins";
  // The calls run while this array is being built, before the first comparison. The folding cases
  // use 2^32 and 2^62, whose low 32 bits are zero: cut down to a 32-bit int they would pass for a
  // plain 0, so the range has to be checked on the 64-bit value.
  const struct {
    std::string got;
    std::string expected;
  } cases[] = {
      {embedding(scaled, ids({0, 3, 3})), "ok"},
      {embedding(scaled, ids({0, 4, 2})),
       "EmbeddingDenseBackward: index 1 of indices takes value 4 " + outside + " [0, 4)"},
      {embedding(scaled, ids({2, 0, -1})),
       "EmbeddingDenseBackward: index 2 of indices takes value -1 " + outside + " [0, 4)"},
      {embedding(scaled, tensor(dims({3}), ElementKind::RawInt32, std::vector<int32_t>{1, 4, 0})),
       "EmbeddingDenseBackward: index 1 of indices takes value 4 " + outside + " [0, 4)"},
      // Unscaled, libtorch passes over the ids outside its weights itself.
      {embedding(AtenOp(aten::EmbeddingDenseBackward{4, -1, false}), ids({0, 9, -1})), "ok"},
      {pooling({0, 5, 10, 15}), "ok"},
      {pooling({0, -1, 5, 7}), "ok"},
      {pooling({0, 16, 5, 7}),
       "MaxPool2dWithIndicesBackward: index 1 of indices takes value 16 " + outside + " [-1, 16)"},
      {pooling({0, 5, -2, 7}),
       "MaxPool2dWithIndicesBackward: index 2 of indices takes value -2 " + outside + " [-1, 16)"},
      {normalizing(training, 4, 4), "ok"},
      {normalizing(training, 1, 4), "running_mean should contain 4 elements not 1"},
      {normalizing(AtenOp(aten::NativeBatchNormLegitNoTraining{TensorIndex{3}, {}, 0.1, 1e-5}), 4, 3),
       "running_var should contain 4 elements not 3"},
      {normalizing(AtenOp(aten::NativeBatchNormLegit{TensorIndex{3}, TensorIndex{4}, false, 0.1, 1e-5}), 4, 4),
       "bias should contain 4 elements not 2"},
      {normalizing(AtenOp(aten::NativeBatchNormLegitNoStats{TensorIndex{4}, {}, true, 0.1, 1e-5}), 4, 4),
       "weight should contain 4 elements not 2"},
      {pooled_gradient(averaged, {1, 2, 2, 2}), "ok"},
      {pooled_gradient(averaged, {3, 2, 2, 2}),
       "AvgPool2dBackward: grad_output of sizes [3, 2, 2, 2] and the input of sizes [1, 2, 4, 4] differ before their "
       "last two axes"},
      {pooled_gradient(adaptive, {1, 2, 3, 3}), "ok"},
      {pooled_gradient(adaptive, {1, 5, 2, 2}),
       "AdaptiveAvgPool2dBackward: grad_output of sizes [1, 5, 2, 2] and the input of sizes [1, 2, 4, 4] differ "
       "before their last two axes"},
      // An input without positions along a pooled axis has none for the gradient's values.
      {pooled_gradient(adaptive, {1, 2, 2, 2}, {1, 2, 0, 4}),
       "AdaptiveAvgPool2dBackward: the input of sizes [1, 2, 0, 4] is empty along axis 2, where the gradient of "
       "sizes [1, 2, 2, 2] is not"},
      {pooled_gradient(adaptive, {2, 2, 2}, {2, 4, 0}),
       "AdaptiveAvgPool2dBackward: the input of sizes [2, 4, 0] is empty along axis 2, where the gradient of sizes "
       "[2, 2, 2] is not"},
      {pooled_gradient(adaptive, {0, 2, 2, 2}, {0, 2, 4, 4}), "ok"},
      {bags({0, 1, 2}), "ok"},
      {bags({0, 3, 1}), "EmbeddingBag: offset 2 is 1, " + decreasing},
      {bags({0, -1, 3}), "EmbeddingBag: offset 1 is -1, " + decreasing},
      {max_bags({0}, false), "ok"},
      {max_bags({0, 3}, true), "ok"},
      {max_bags({}, false), "EmbeddingBag: the offsets make no bag for the 3 indices of mode max"},
      {max_bags({0}, true), "EmbeddingBag: the offsets make no bag for the 3 indices of mode max"},
      {sampling(2, 2), "ok"},
      {sampling(3, 0), "GridSampler2d: interpolation_mode 3 is none of 0 (bilinear), 1 (nearest) and 2 (bicubic)"},
      {sampling(0, -1), "GridSampler2d: padding_mode -1 is none of 0 (zeros), 1 (border) and 2 (reflection)"},
      {folding({1, 1}, {0, 0}), "ok"},
      {folding({1, 1}, {0, int64_t{1} << 32}),
       "Col2im: padding [0, 4294967296]: value cannot be converted to type int without overflow"},
      {folding({int64_t{1} << 62, 1}, {0, 0}),
       "Col2im: dilation [4611686018427387904, 1]: value cannot be converted to type int without overflow"},
  };
  // The expected texts name the operator and the offending value, so a mismatch can be traced to
  // its row without a further message.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(AtenFamilies, TrainingBatchNormUpdatesOnlyItsRunningStatistics) {
  // Tensor 4 shares the running mean's block, tensor 5 the running variance's.
  TensorLikeMap map = map_of({f32({2, 1}, {1, 3}), f32({1}, {0}), f32({1}, {1}), f32({2, 1}), f32({1}), f32({1}),
                              f32({1}), f32({1}), f32({0}), f32({0})});
  // These two entries must still read 0 and 1 after the training step. They would change with the
  // statistics if the update wrote through a shared block.
  map.index_mut(TensorIndex{4}) = map.index(TensorIndex{1});
  map.index_mut(TensorIndex{5}) = map.index(TensorIndex{2});
  // Evaluating, libtorch gives empty statistics.
  const auto norm = [](bool training) {
    // Outputs 6 and 7 have one element for the statistics of a training step, while 8 and 9 have
    // none, to match what evaluating returns. The momentum is 0.5 and the epsilon 0, which keeps
    // the expected values exact.
    return npu_ir::Operator{"test/norm",
                            npu_ir::op::Aten{indices({0, 1, 2}), training ? indices({3, 6, 7}) : indices({3, 8, 9}),
                                             AtenOp(aten::NativeBatchNormLegit{{}, {}, training, 0.5, 0})}};
  };
  // The values {1, 3} are normalized with the batch's biased variance of 1, giving (1 - 2) / 1 =
  // -1 and (3 - 2) / 1 = 1. The running variance is updated with the unbiased one instead.
  ASSERT_TRUE(calculate_into_tensor_map(norm(true), map));
  // The batch's mean 2 and unbiased variance 2, half and half with the running values.
  EXPECT_EQ(values_of(map.index(TensorIndex{3}).buffer), (std::vector<float>{-1, 1}));
  // 0.5 * 0 + 0.5 * 2 = 1. The operator lists tensor 1 as an input and not as an output, so this
  // update is made by the driver.
  EXPECT_EQ(values_of(map.index(TensorIndex{1}).buffer), (std::vector<float>{1}));
  // 0.5 * 1 + 0.5 * 2 = 1.5.
  EXPECT_EQ(values_of(map.index(TensorIndex{2}).buffer), (std::vector<float>{1.5}));
  // The former sharer of the mean's block keeps the old value, and so does that of the variance
  // below.
  EXPECT_EQ(values_of(map.index(TensorIndex{4}).buffer), (std::vector<float>{0}));
  EXPECT_EQ(values_of(map.index(TensorIndex{5}).buffer), (std::vector<float>{1}));

  // Evaluating reads the running statistics and leaves them.
  ASSERT_TRUE(calculate_into_tensor_map(norm(false), map));
  // A second training step would have moved the mean to 1.5 and the variance to 1.75.
  EXPECT_EQ(values_of(map.index(TensorIndex{1}).buffer), (std::vector<float>{1}));
  EXPECT_EQ(values_of(map.index(TensorIndex{2}).buffer), (std::vector<float>{1.5}));

  // The entry itself leaves the map as it is and gives the two updates after the outputs.
  const TensorLikeMap before = map;
  // The statistics now start from 1 and 1.5, as the training step above left them.
  const std::vector<IrBuffer> buffers = calculate_aten_op(map, indices({0, 1, 2}), indices({3, 6, 7}),
                                                          AtenOp(aten::NativeBatchNormLegit{{}, {}, true, 0.5, 0}))
                                            .value();
  // Three outputs, then the new running mean and variance. The size is asserted because the lines
  // below index up to 4.
  ASSERT_EQ(buffers.size(), 5U);
  // 0.5 * 1 + 0.5 * 2 = 1.5.
  EXPECT_EQ(values_of(buffers[3]), (std::vector<float>{1.5}));
  // 0.5 * 1.5 + 0.5 * 2 = 1.75.
  EXPECT_EQ(values_of(buffers[4]), (std::vector<float>{1.75}));
  EXPECT_EQ(values_of(map.index(TensorIndex{1}).buffer), values_of(before.index(TensorIndex{1}).buffer));
}

}  // namespace
}  // namespace npu_executor_common
