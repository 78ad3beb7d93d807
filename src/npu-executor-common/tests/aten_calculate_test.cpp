// The ATen-style operators computed through libtorch: views sharing or densifying their input,
// the frame's checks and texts, the element-type faults, empty results feeding the next
// operator, and the Aten operator through the operator driver.
#include "npu-executor-common/aten/aten_calculate.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "base/testing/panic_message.h"
#include "debug_messages.h"
#include "executor_test_support.h"
#include "npu-executor-common/operator/operator_calculate.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace aten = npu_ir_aten::aten;
using npu_ir_aten::AtenOp;
using npu_ir_aten::ScalarBool;
using npu_ir_aten::ScalarFloat;
using npu_ir_aten::ScalarInt;

// Folds success and failure into one string so that a table of cases can expect either. The
// buffers are dropped on success, so their values need checks of their own.
std::string aten_outcome(const base::Result<std::vector<IrBuffer>, base::Report>& buffers) {
  return buffers ? "ok" : buffers.error().message();
}

// Pointer equality with the input's memory is what proves sharing here; equal values alone would
// also pass for a copy. Tensors are numbered in the order listed, and the strided ones are written
// as {size, stride} pairs.
TEST(AtenCalculate, ViewsShareTheirInputOrAreLaidOutForTheirOutput) {
  const TensorLikeMap map = map_of({f32({2, 3}, counted(6, 0)), f32({6}), f32({3, 2}),
                                    TensorLike(strided({{3, 1}, {2, 3}}), ElementKind::Float32), f32({1, 3}, {7, 8, 9}),
                                    TensorLike(strided({{4, 0}, {3, 1}}), ElementKind::Float32)});
  const IrBuffer& block = map.index(TensorIndex{0}).buffer;

  // Six contiguous floats stay contiguous when flattened, so the view covers the same 24 bytes
  // from the same offset.
  const std::vector<IrBuffer> viewed =
      calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::View{{6}})).value();
  EXPECT_EQ(viewed[0].memory().ptr, block.memory().ptr);
  EXPECT_EQ(viewed[0].offset(), block.offset());
  EXPECT_EQ(viewed[0].len(), 24U);

  // A transpose into an unlabeled output is laid out dense; into a strided output of its
  // strides it shares the input.
  const std::vector<IrBuffer> dense =
      calculate_aten_op(map, indices({0}), indices({2}), AtenOp(aten::Permute{{1, 0}})).value();
  EXPECT_EQ(values_of(dense[0]), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // Swapping the axes of a dense [2, 3] input turns strides [3, 1] into [1, 3], exactly the layout
  // of tensor 3, so nothing has to move.
  const std::vector<IrBuffer> kept =
      calculate_aten_op(map, indices({0}), indices({3}), AtenOp(aten::Permute{{1, 0}})).value();
  EXPECT_EQ(kept[0].memory().ptr, block.memory().ptr);

  // A broadcast [1, 3] -> [4, 3] shares the 12 bytes its strides reach.
  const std::vector<IrBuffer> expanded =
      calculate_aten_op(map, indices({4}), indices({5}), AtenOp(aten::Expand{{4, 3}, false})).value();
  EXPECT_EQ(expanded[0].memory().ptr, map.index(TensorIndex{4}).buffer.memory().ptr);
  // Stride 0 on the first axis makes all four rows read the same three floats, so 12 bytes are
  // enough where a dense [4, 3] would take 48.
  EXPECT_EQ(expanded[0].len(), 12U);

  // Both shapes hold six elements, but an output of other sizes is an error and is not silently
  // reshaped.
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({0}), indices({2}), AtenOp(aten::View{{2, 3}}))),
            "graph_tensor.shape.to_sizes() ([3, 2]) != strided_shape.to_sizes() ([2, 3])");
}

// Two ways of failing are kept apart: an operator without a calculation or with the wrong number
// of operands panics, while a missing tensor or a refusal by libtorch comes back as an error in
// the result.
TEST(AtenCalculate, FrameChecksAndFailureTexts) {
  TensorLikeMap map = map_of({tensor(dims({2}), ElementKind::RawInt32, std::vector<int32_t>{1, 2}),
                              TensorLike(dims({2}), ElementKind::RawInt32), f32({2}, {1, 2})});
  EXPECT_EQ(base::testing::panic_message([&] { (void)calculate_aten_op(map, {}, indices({1}), AtenOp(aten::Noop{})); }),
            "not implemented: unimplemented Noop");
  // Tensors 8 and 9 do not exist, so getting the arity text shows that the counts are checked
  // before any lookup.
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_aten_op(map, indices({8, 9}), indices({1}), AtenOp(aten::Relu{})); }),
            "assertion failed: inputs.len() == 1 && outputs.len() == 1");
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::Rand{{2}, {}})); }),
            "assertion failed: inputs.is_empty() && outputs.len() == 1");

  // The last case uses the same input tensors with an integer alpha and succeeds, which pins the
  // first failure on the floating-point alpha and not on the tensors.
  const struct {
    std::vector<TensorIndex> inputs;
    AtenOp op;
    std::string message;
  } cases[] = {
      {indices({0, 0}), AtenOp(aten::AddTensor{ScalarFloat{0.5}}),
       "Internal torch error: For integral input tensors, argument alpha must not be a floating point number."},
      {indices({0, 7}), AtenOp(aten::AddTensor{ScalarInt{1}}), "no tensor exists for 7"},
      {indices({0, 0}), AtenOp(aten::Mm{}), "Internal torch error: self must be a matrix"},
      {indices({0, 0}), AtenOp(aten::AddTensor{ScalarInt{2}}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(aten_outcome(calculate_aten_op(map, c.inputs, indices({1}), c.op)), c.message);

  // The list form is bounded by its length: two entries allow indices 0 and 1, so input 2 is the
  // first one past the end. The map form reports a missing index with a different text.
  const std::vector<TensorLike> list{map.index(TensorIndex{2}), map.index(TensorIndex{2})};
  EXPECT_EQ(aten_outcome(calculate_aten_op_at(list, indices({2}), indices({1}), AtenOp(aten::Neg{}))),
            "index out of bounds: the len is 2 but the index is TensorIndex(2)");

  // A Bool scalar is the integer 1: true + 1 and false + 1 in 64-bit integers, not a Bool sum.
  map.insert(TensorIndex{3}, tensor(dims({2}), ElementKind::Bool, std::vector<uint8_t>{1, 0}));
  map.insert(TensorIndex{4}, TensorLike(dims({2}), ElementKind::RawInt64));
  const std::vector<IrBuffer> sums =
      calculate_aten_op(map, indices({3}), indices({4}), AtenOp(aten::AddScalar{ScalarBool{true}, ScalarInt{1}}))
          .value();
  // The first element is the telling one: a Bool sum of true and 1 would stay true and read back
  // as 1, not 2.
  EXPECT_EQ(values_of<int64_t>(sums[0]), (std::vector<int64_t>{2, 1}));
}

// Covers operators that stop with a panic. The text for a kind without a calculation prints the
// operator with its fields, so an absent option must read None and a whole double must keep its
// decimal, as in 2.0.
TEST(AtenCalculate, KindsWithoutACalculationAndWrongArityStop) {
  const TensorLikeMap map = map_of({f32({2}, {1, 2}), f32({2})});
  // Add_Tensor and AddTensor are separate kinds: the first has no calculation, while the second is
  // computed in other tests here. The same holds for Copy_ and Copy.
  const struct {
    AtenOp op;
    std::vector<TensorIndex> inputs;
    std::vector<TensorIndex> outputs;
    std::string message;
  } cases[] = {
      {AtenOp(aten::Add_Tensor{ScalarInt{1}}), indices({0, 0}), indices({1}),
       "not implemented: unimplemented Add_Tensor { alpha: Int(1) }"},
      {AtenOp(aten::ClampTensor{}), indices({0}), indices({1}),
       "not implemented: unimplemented ClampTensor { min: None, max: None }"},
      {AtenOp(aten::Copy_{false}), indices({0, 0}), indices({1}),
       "not implemented: unimplemented Copy_ { non_blocking: false }"},
      {AtenOp(aten::CdistForward{2.0, {}}), indices({0, 0}), indices({1}),
       "not implemented: unimplemented CdistForward { p: 2.0, compute_mode: None }"},
      {AtenOp(aten::SymView{}), indices({0}), indices({1}), "not implemented: unimplemented SymView { size: [] }"},
      // Each arity form names its counts; no tensor is looked up first (8 and 9 are missing).
      {AtenOp(aten::Topk{1, 0, true, true}), indices({8}), indices({9}),
       "assertion failed: inputs.len() == 1 && outputs.len() == 2"},
      {AtenOp(aten::NeTensor{}), indices({8}), indices({9}), "assertion failed: inputs.len() == 2 && outputs.len() == 1"},
      {AtenOp(aten::NeScalar{ScalarInt{1}}), indices({8, 9}), indices({9}),
       "assertion failed: inputs.len() == 1 && outputs.len() == 1"},
      {AtenOp(aten::WhereSelf{}), indices({8, 9}), indices({9}),
       "assertion failed: inputs.len() == 3 && outputs.len() == 1"},
      {AtenOp(aten::SliceScatter{0, {}, {}, 1}), indices({8}), indices({9}),
       "assertion failed: inputs.len() == 2 && outputs.len() == 1"},
      {AtenOp(aten::NativeDropout{0.5, {}}), indices({8}), indices({9}),
       "assertion failed: inputs.len() == 1 && outputs.len() == 2"},
      {AtenOp(aten::Sort{0, false}), indices({8}), {}, "assertion failed: inputs.len() == 1 && outputs.len() == 2"},
  };
  for (const auto& c : cases) {
    // Each call is caught on its own, so one case that stops does not keep the rest of the table
    // from running.
    EXPECT_EQ(base::testing::panic_message([&] { (void)calculate_aten_op(map, c.inputs, c.outputs, c.op); }),
              c.message);
  }
}

// The type libtorch computes in need not be the type stored: the result is converted to the
// element type of the output tensor.
TEST(AtenCalculate, ResultsTakeTheOutputsElementType) {
  const TensorLikeMap map = map_of({tensor(dims({1}), ElementKind::RawInt32, std::vector<int32_t>{7}),
                                    tensor(dims({1}), ElementKind::RawInt32, std::vector<int32_t>{2}),
                                    TensorLike(dims({1}), ElementKind::RawInt32),
                                    tensor(dims({1}), ElementKind::Float8e4m3, std::vector<uint8_t>{0xB8}),
                                    TensorLike(dims({1}), ElementKind::Float8e4m3)});
  // Dividing integers gives the float 3.5 in libtorch, and storing it as RawInt32 drops the
  // fraction. The expected 3 also rules out rounding to nearest even, which would give 4.
  const std::vector<IrBuffer> quotient =
      calculate_aten_op(map, indices({0, 1}), indices({2}), AtenOp(aten::DivTensor{})).value();
  EXPECT_EQ(values_of<int32_t>(quotient[0]), (std::vector<int32_t>{3}));
  // -1.0 in e4m3 is computed as a float: its absolute value is 1.0, code 0x38.
  const std::vector<IrBuffer> absolute =
      calculate_aten_op(map, indices({3}), indices({4}), AtenOp(aten::Abs{})).value();
  // In 0xB8 the sign bit is set, the exponent field is 7, equal to the bias, and the mantissa is
  // 0, hence -1.0. Clearing the sign leaves 0x38.
  EXPECT_EQ(bytes_of(absolute[0]), (std::vector<uint8_t>{0x38}));
}

TEST(AtenCalculate, WrappedScalarsAndElementOffsetsReachLibtorchAsOperands) {
  // Built apart from the map because the scalar shape needs its buffer set by hand; it is then
  // moved in as tensor 1.
  TensorLike two(npu_ir_common::WrappedScalarShape{}, ElementKind::Float32);
  two.buffer = IrBuffer::from_vec(std::vector<float>{2});
  // Tensor 3 starts at element 1 of its buffer, so its values are 4, 5 and 6. The leading 9 lies
  // before it and would show up if the offset were lost.
  const TensorLikeMap map =
      map_of({f32({3}, {1, 2, 3}), std::move(two), TensorLike(dims({3}), ElementKind::Bool),
              tensor(strided({{3, 1}}, 1), ElementKind::Float32, std::vector<float>{9, 4, 5, 6}), f32({2})});
  // The tensor form with a 0-dimensional second operand: every element against the one value.
  const std::vector<IrBuffer> equal =
      calculate_aten_op(map, indices({0, 1}), indices({2}), AtenOp(aten::EqTensor{})).value();
  EXPECT_EQ(bytes_of(equal[0]), (std::vector<uint8_t>{0, 1, 0}));
  // The storage offset counts from the input's first element, 4 here; absent, the view starts there.
  const auto strided_from = [&](std::optional<int64_t> offset) {
    return values_of(
        calculate_aten_op(map, indices({3}), indices({4}), AtenOp(aten::AsStrided{{2}, {1}, offset})).value()[0]);
  };
  // Offset 1 from the value 4 begins at 5. Counted from the start of the buffer it would begin at
  // 4 and give {4, 5}.
  EXPECT_EQ(strided_from(1), (std::vector<float>{5, 6}));
  EXPECT_EQ(strided_from({}), (std::vector<float>{4, 5}));
  // Two elements from offset 2 need four floats, 16 bytes, but only the three from the value 4
  // onwards are visible, 12 bytes. The 9 in front is not part of the storage libtorch sees.
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({3}), indices({4}), AtenOp(aten::AsStrided{{2}, {1}, 2}))),
            "Internal torch error: setStorage: sizes [2], strides [1], storage offset 2, and itemsize 4 requiring a "
            "storage size of 16 are out of bounds for storage of size 12");
}

// A buffer of zero bytes must be accepted both as a result and as the input of a later operator,
// so each empty result is put back into the map and read again.
TEST(AtenCalculate, EmptyResultsFeedTheNextOperator) {
  TensorLikeMap map =
      map_of({f32({3}, {0, 0, 0}), TensorLike(dims({0, 1}), ElementKind::RawInt64),
              TensorLike(dims({0, 1}), ElementKind::RawInt64), f32({0}), TensorLike(dims({0}), ElementKind::RawInt64)});
  // An input of zeros has no nonzero positions, so the index list has shape [0, 1]: no rows, and
  // one column for the single input axis.
  std::vector<IrBuffer> nonzero = calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::Nonzero{})).value();
  EXPECT_EQ(nonzero[0].len(), 0U);
  // The calculation only returns buffers, so storing the result is up to the caller. Neg then
  // reads this buffer and not the one the tensor was created with.
  ASSERT_TRUE(map.index_mut(TensorIndex{1}).set_buffer(std::move(nonzero[0])));
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({1}), indices({2}), AtenOp(aten::Neg{}))), "ok");

  // With k = 0 both outputs are empty, the float values for tensor 3 and the 64-bit positions for
  // tensor 4.
  std::vector<IrBuffer> top =
      calculate_aten_op(map, indices({0}), indices({3, 4}), AtenOp(aten::Topk{0, -1, true, true})).value();
  ASSERT_TRUE(map.index_mut(TensorIndex{3}).set_buffer(std::move(top[0])));
  // Input and output may name the same tensor because the result is returned and not written into
  // the map.
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({3}), indices({3}), AtenOp(aten::Exp{}))), "ok");
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, {}, indices({4}),
                                           AtenOp(aten::Randperm{0, {npu_ir_aten::ScalarKind::Int64, {}}}))),
            "ok");
}

// Checks that a call logs exactly one event, whether it fails early or does extra conversions on
// the way.
TEST(AtenCalculate, EachCallIsADebugEventOfItsOperator) {
  // Declared outside the lambdas so that the result outlives the capture of the messages; the
  // empty vector is only a starting value.
  base::Result<std::vector<IrBuffer>, base::Report> outcome = std::vector<IrBuffer>{};
  const std::vector<std::string> messages =
      debug_messages("npu_executor_common::operator::calculate::aten_ops::aten_impl", [&] {
        // The map is empty, so the call fails on its first input. The event is expected all the
        // same, which means it has to be logged before the tensors are looked up.
        outcome = calculate_aten_op(TensorLikeMap{}, indices({3, 4}), indices({5}), AtenOp(aten::Mm{}));
      });
  EXPECT_EQ(aten_outcome(outcome), "no tensor exists for 3");
  EXPECT_EQ(messages, (std::vector<std::string>{"calculate AtenOp(inputs:[TensorIndex(3), TensorIndex(4)], "
                                                "outputs:[TensorIndex(5)], Mm)"}));
  // Operands widened before the product (bf16 into f32) are one operator and one event too.
  TensorLikeMap map;
  // As bf16, 0x4000 is 2.0 and 0x4040 is 3.0, so the 1 by 1 product is 6.
  map.insert(TensorIndex{3}, tensor(dims({1, 1}), ElementKind::Bfloat16, std::vector<uint16_t>{0x4000}));
  map.insert(TensorIndex{4}, tensor(dims({1, 1}), ElementKind::Bfloat16, std::vector<uint16_t>{0x4040}));
  map.insert(TensorIndex{5}, f32({1, 1}));
  const std::vector<std::string> widened =
      debug_messages("npu_executor_common::operator::calculate::aten_ops::aten_impl",
                     [&] { outcome = calculate_aten_op(map, indices({3, 4}), indices({5}), AtenOp(aten::Mm{})); });
  ASSERT_EQ(aten_outcome(outcome), "ok");
  EXPECT_EQ(values_of(outcome.value()[0]), (std::vector<float>{6}));
  // The event names only indices and the operator, not element types, so this run must log the
  // same single line as the failing one. A second event for the widening would make the lists
  // differ.
  EXPECT_EQ(widened, messages);
}

// A side that is not given is filled from the input's element type, so the inputs hold the
// extremes themselves: a filled bound that was too tight would change them.
TEST(AtenCalculate, ClampBoundsAnAbsentSideByTheElementTypesExtreme) {
  const TensorLikeMap map =
      map_of({tensor(dims({4}), ElementKind::RawInt8, std::vector<int8_t>{-128, -6, 0, 127}),
              TensorLike(dims({4}), ElementKind::RawInt8),
              f32({4}, {-std::numeric_limits<float>::infinity(), -1, 2, std::numeric_limits<float>::infinity()}),
              f32({4}), tensor(dims({1}), ElementKind::Float8e4m3, std::vector<uint8_t>{0x38}),
              TensorLike(dims({1}), ElementKind::Float8e4m3)});
  // Only a lower bound: the upper one is 127, which keeps the int8 maximum.
  const std::vector<IrBuffer> lower =
      calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::Clamp{ScalarInt{-5}, {}})).value();
  EXPECT_EQ(values_of<int8_t>(lower[0]), (std::vector<int8_t>{-5, -5, 0, 127}));
  const std::vector<IrBuffer> upper =
      calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::Clamp{{}, ScalarFloat{1.5}})).value();
  // Only 127 exceeds the upper bound, and 1.5 becomes 1 in int8. The absent lower bound is -128,
  // so the first element survives.
  EXPECT_EQ(values_of<int8_t>(upper[0]), (std::vector<int8_t>{-128, -6, 0, 1}));
  // Neither bound: the infinities, which leave every float as it is.
  const std::vector<IrBuffer> open = calculate_aten_op(map, indices({2}), indices({3}), AtenOp(aten::Clamp{})).value();
  EXPECT_EQ(values_of(open[0]), values_of(map.index(TensorIndex{2}).buffer));
  // One bound is missing, so an extreme of Float8e4m3 would be needed. None is available for this
  // type, and the call panics before libtorch is asked.
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_aten_op(map, indices({4}), indices({5}), AtenOp(aten::Clamp{{}, ScalarInt{1}})); }),
            "not implemented");
  // With both bounds given the type needs no extremes; libtorch itself refuses it.
  const std::string refused =
      aten_outcome(calculate_aten_op(map, indices({4}), indices({5}), AtenOp(aten::Clamp{ScalarInt{0}, ScalarInt{1}})));
  // Only the 22 characters of the prefix are compared, because the rest of the text is libtorch's
  // own.
  EXPECT_EQ(refused.substr(0, 22), "Internal torch error: ");
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_aten_op(map, indices({0, 2}), indices({1}), AtenOp(aten::Clamp{})); }),
            "assertion failed: inputs.len() == 1 && outputs.len() == 1");
}

// Copy takes the destination first and the source second. The destinations are created without
// contents: they contribute only a layout and an element type, and the values come from the
// source.
TEST(AtenCalculate, CopySharesASourceOfTheDestinationsLayoutAndFillsAnyOther) {
  const TensorLikeMap map = map_of({f32({2, 3}), f32({2, 3}, counted(6, 0)),
                                    TensorLike(strided({{2, 1}, {3, 2}}), ElementKind::Float32), f32({2, 3}),
                                    TensorLike(strided({{2, 1}, {3, 2}}), ElementKind::Float32),
                                    TensorLike(dims({2}), ElementKind::Float16), f32({2}, {1.5, -2.25}),
                                    TensorLike(dims({2}), ElementKind::Float16)});
  const IrBuffer& source = map.index(TensorIndex{1}).buffer;
  // Destination, source and output are all dense [2, 3] floats, so the source's buffer can be
  // returned as it is.
  const std::vector<IrBuffer> shared =
      calculate_aten_op(map, indices({0, 1}), indices({3}), AtenOp(aten::Copy{false})).value();
  EXPECT_EQ(shared[0].memory().ptr, source.memory().ptr);
  EXPECT_EQ(shared[0].len(), source.len());

  // A transposed destination: the values land in its layout, then in the output's.
  const std::vector<IrBuffer> dense =
      calculate_aten_op(map, indices({2, 1}), indices({3}), AtenOp(aten::Copy{false})).value();
  EXPECT_NE(dense[0].memory().ptr, source.memory().ptr);
  EXPECT_EQ(values_of(dense[0]), counted(6, 0));
  const std::vector<IrBuffer> kept =
      calculate_aten_op(map, indices({2, 1}), indices({4}), AtenOp(aten::Copy{false})).value();
  // The output puts element (i, j) at i + 2 j, so the rows {0, 1, 2} and {3, 4, 5} are interleaved
  // in memory. The dense output above holds the same values in row order.
  EXPECT_EQ(values_of(kept[0]), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  // copy_ converts between element types: 1.5 and -2.25 as halves.
  const std::vector<IrBuffer> halves =
      calculate_aten_op(map, indices({5, 6}), indices({7}), AtenOp(aten::Copy{false})).value();
  // 1.5 is 0x3E00. For -2.25, which is -1.125 times 2, the exponent field is 16, the mantissa is
  // 128 and the sign bit is set, giving 0xC080.
  EXPECT_EQ(values_of<uint16_t>(halves[0]), (std::vector<uint16_t>{0x3E00, 0xC080}));
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_aten_op(map, indices({1}), indices({3}), AtenOp(aten::Copy{false})); }),
            "assertion failed: inputs.len() == 2 && outputs.len() == 1");
}

// Clone has no destination operand, so the output tensor alone decides whether the input can be
// shared, must be repeated along an axis or must be laid out anew.
TEST(AtenCalculate, CloneSharesOrBroadcastsIntoTheOutputsLayout) {
  const TensorLikeMap map =
      map_of({f32({1, 3}, {7, 8, 9}), f32({2, 3}), f32({1, 3}), f32({3}, {1, 2, 3}),
              tensor(strided({{3, 1}, {2, 3}}), ElementKind::Float32, counted(6, 0)), f32({2, 3}, counted(6, 0)),
              f32({6}), f32({3, 2})});
  const IrBuffer& row = map.index(TensorIndex{0}).buffer;
  const std::vector<IrBuffer> shared =
      calculate_aten_op(map, indices({0}), indices({2}), AtenOp(aten::Clone{})).value();
  EXPECT_EQ(shared[0].memory().ptr, row.memory().ptr);
  // The axis of size 1 grows to 2, and the dense output needs real copies of the row, unlike the
  // stride 0 layout that lets an expand share its input.
  const std::vector<IrBuffer> repeated =
      calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::Clone{})).value();
  EXPECT_EQ(values_of(repeated[0]), (std::vector<float>{7, 8, 9, 7, 8, 9}));
  // A transposed input, element (i, j) at i + 3 j, laid out dense.
  const std::vector<IrBuffer> dense =
      calculate_aten_op(map, indices({4}), indices({7}), AtenOp(aten::Clone{})).value();
  EXPECT_EQ(values_of(dense[0]), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // Shapes of two ranks, or of one rank that does not broadcast, are refused.
  for (const auto& [from, to] : {std::pair{3, 1}, std::pair{5, 6}}) {
    // [3] into [2, 3] would pass under the usual trailing-axis broadcast, and [2, 3] into [6] has
    // a matching element count, yet both are refused. The casts are there because the pairs deduce
    // int.
    EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({static_cast<uint64_t>(from)}),
                                             indices({static_cast<uint64_t>(to)}), AtenOp(aten::Clone{}))),
              "Given shape's length should match with self's length");
  }
  // Tensor 3 exists, so the missing one is the output: it is looked up too, and its absence is an
  // error and not a panic.
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({3}), indices({9}), AtenOp(aten::Clone{}))),
            "no tensor exists for 9");
}

// The values 1 to 4 have mean 2.5 and squared deviations that sum to 5. The divisor is 4 less the
// correction, so the default of one gives 5/3 and a correction of 0 gives 1.25.
TEST(AtenCalculate, VarianceKindsCorrectByOneWhenNoCorrectionIsGiven) {
  const TensorLikeMap map = map_of({f32({4}, {1, 2, 3, 4}), f32({}), f32({})});
  const auto variance = [&](std::optional<npu_ir_aten::ScalarValue> correction) {
    return values_of(
        calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::VarCorrection{{}, correction, false}))
            .value()[0]);
  };
  EXPECT_EQ(variance({}), (std::vector<float>{5.0F / 3}));
  EXPECT_EQ(variance(ScalarInt{0}), (std::vector<float>{1.25F}));
  // The first buffer is the variance and the second the mean. Naming axis 0 covers the whole
  // one-dimensional input, so the variance equals the one computed without axes.
  const std::vector<IrBuffer> both =
      calculate_aten_op(map, indices({0}), indices({1, 2}), AtenOp(aten::VarMeanCorrection{{{0}}, {}, false})).value();
  EXPECT_EQ(values_of(both[0]), (std::vector<float>{5.0F / 3}));
  EXPECT_EQ(values_of(both[1]), (std::vector<float>{2.5F}));
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::VarMeanCorrection{{}, {}, false}));
            }),
            "assertion failed: inputs.len() == 1 && outputs.len() == 2");
}

// Goes through the operator driver, which writes the result into the map instead of returning it.
TEST(AtenCalculate, AtenOperatorsStoreTheirOutputsThroughTheDriver) {
  TensorLikeMap map = map_of({f32({3}, {1, 2, 3}), f32({3}, {10, 20, 30}), f32({3})});
  // The name is set beforehand to show that storing a result replaces the buffer of the output
  // tensor and leaves its name alone.
  map.index_mut(TensorIndex{2}).name = "model/sum";
  const npu_ir::Operator sum{"test/aten",
                             npu_ir::op::Aten{indices({0, 1}), indices({2}), AtenOp(aten::AddTensor{ScalarInt{2}})}};
  ASSERT_TRUE(calculate_into_tensor_map(sum, map));
  EXPECT_EQ(map.index(TensorIndex{2}).name, "model/sum");
  // Alpha scales the second operand: 1 + 2 * 10 = 21, 2 + 2 * 20 = 42 and 3 + 2 * 30 = 63.
  EXPECT_EQ(values_of(map.index(TensorIndex{2}).buffer), (std::vector<float>{21, 42, 63}));
}

}  // namespace
}  // namespace npu_executor_common
