/*
 * Checks how libtorch results become the buffers of graph outputs. Each result is matched with an
 * output tensor whose shape, strides and element type decide whether its memory can be shared or
 * must be laid out anew. The last argument lists the inputs whose blocks a result may view; such a
 * view shares the block if its layout fits the output and it stays inside the input's window. Most
 * tests call the conversion directly, while the offset test goes through calculate_aten_op and
 * feeds an output back in as an input.
 */
#include "npu-executor-common/aten/torch_results.h"

#include <ATen/core/Tensor.h>
#include <ATen/ops/arange.h>
#include <gtest/gtest.h>

#include <string>

#include "aten_test_support.h"
#include "base/testing/panic_message.h"
#include "npu-executor-common/aten/aten_calculate.h"
#include "npu-executor-common/aten/torch_import.h"
#include "npu-executor-common/tests/executor_test_support.h"

namespace npu_executor_common {
namespace {

using namespace testing;

// 0, 1, ... as Float32, [rows, columns] transposed: sizes [columns, rows], strides [1, columns].
at::Tensor transposed(int64_t rows, int64_t columns) {
  // The transpose is a view, so the memory still holds 0, 1, 2 and so on. For 3 rows and 2 columns
  // it reads as [[0, 2, 4], [1, 3, 5]] with strides [1, 2].
  return at::arange(rows * columns, at::TensorOptions().dtype(at::kFloat)).reshape({rows, columns}).t();
}

// Reduces a result to its message, so that successes and failures fit one table.
std::string outcome(const base::Result<std::vector<IrBuffer>, base::Report>& buffers) {
  return buffers ? "ok" : buffers.error().message();
}

TEST(AtenResults, LayoutsOfUnlabeledAndStridedOutputs) {
  const TensorLikeMap map = map_of({f32({2, 3}), TensorLike(strided({{2, 1}, {3, 2}}), ElementKind::Float32)});
  // An unlabeled output is row-major, so the elements are rearranged into reading order.
  const std::vector<IrBuffer> dense = aten_output_buffers(map, indices({0}), held_list({transposed(3, 2)}), {}).value();
  EXPECT_EQ(values_of(dense[0]), (std::vector<float>{0, 2, 4, 1, 3, 5}));
  // This output has the strides of the result, so the memory order 0 to 5 stays as it is.
  const std::vector<IrBuffer> kept = aten_output_buffers(map, indices({1}), held_list({transposed(3, 2)}), {}).value();
  EXPECT_EQ(values_of(kept[0]), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

// An output whose first element lies one element into its buffer: a fresh result, a view at an
// input's start and a view inside an input each land there, and the next operator reads them
// back through the output's layout. At offset 0 a view keeps sharing its input.
TEST(AtenResults, StridedOutputsWithAnOffsetHoldTheResultFromTheirOffset) {
  namespace aten = npu_ir_aten::aten;
  using npu_ir_aten::AtenOp;
  TensorLikeMap map = map_of({f32({3}, {1, 2, 3}), TensorLike(strided({{3, 1}}, 1), ElementKind::Float32), f32({3}),
                              TensorLike(strided({{3, 1}}), ElementKind::Float32), f32({4}, {9, 1, 2, 3})});
  const struct {
    uint64_t input;
    AtenOp op;
    std::vector<float> values;
  } cases[] = {
      {0, AtenOp(aten::Neg{}), {-1, -2, -3}},
      {0, AtenOp(aten::Alias{}), {1, 2, 3}},
      {4, AtenOp(aten::SliceTensor{0, 1, {}, 1}), {1, 2, 3}},
  };
  for (const auto& c : cases) {
    std::vector<IrBuffer> placed = calculate_aten_op(map, indices({c.input}), indices({1}), c.op).value();
    std::vector<float> expected = c.values;
    // The buffer starts one element before the result, and that element is expected to be 0. For
    // the slice it would be 9 if the input's block were shared, although 1, 2, 3 already lie at
    // the right place in it.
    expected.insert(expected.begin(), 0);
    EXPECT_EQ(values_of(placed[0]), expected);
    // Stored in the map, the buffer is read by the next operator through the output's own offset
    // and stride.
    ASSERT_TRUE(map.index_mut(TensorIndex{1}).set_buffer(std::move(placed[0])));
    const std::vector<IrBuffer> read =
        calculate_aten_op(map, indices({1}), indices({2}), AtenOp(aten::Alias{})).value();
    EXPECT_EQ(values_of(read[0]), c.values);
  }
  const std::vector<IrBuffer> shared =
      calculate_aten_op(map, indices({0}), indices({3}), AtenOp(aten::Alias{})).value();
  // With offset 0 the alias needs no element in front of it, so output and input have the same
  // address.
  EXPECT_EQ(shared[0].memory().ptr, map.index(TensorIndex{0}).buffer.memory().ptr);
}

TEST(AtenResults, MismatchesAreErrors) {
  TensorLikeMap map = map_of({f32({2, 3}), TensorLike(strided({{2, 1}, {3, 2}}), ElementKind::Float32),
                              TensorLike(dims({2}), ElementKind::RawInt4)});
  // A wrapped scalar can be an input but is refused as an output.
  map.insert(TensorIndex{3}, TensorLike(npu_ir_common::WrappedScalarShape{}, ElementKind::Float32));
  const at::Tensor row_major = at::arange(6, at::TensorOptions().dtype(at::kFloat)).reshape({2, 3});
  // Sizes must agree for any of these outputs, strides only for a strided one: the unlabeled
  // output takes a transposed result, as the layout test shows. Too few results are an error,
  // while a result beyond the listed outputs is ignored.
  const struct {
    std::vector<TensorIndex> outputs;
    std::vector<at::Tensor> results;
    std::string message;
  } cases[] = {
      {indices({0}), {transposed(2, 3)}, "graph_tensor.shape.to_sizes() ([2, 3]) != strided_shape.to_sizes() ([3, 2])"},
      {indices({1}), {row_major}, "graph_tensor.shape.to_strides() ([1, 2]) != strided_shape.to_strides() ([3, 1])"},
      {indices({2}), {at::arange(2)}, "cannot convert a result of Long into raw_i4"},
      {indices({3}), {row_major.sum()}, "aten calculation for WrappedScalarShape is not implemented"},
      {indices({0, 1}), {row_major}, "the calculation gave 1 results for 2 outputs"},
      {indices({5}), {row_major}, "no tensor exists for 5"},
      {indices({0}), {row_major, row_major}, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(aten_output_buffers(map, c.outputs, held_list(c.results), {})), c.message);
}

TEST(AtenResults, AnInputGoneBeforeTheWriteBackStops) {
  const TensorLikeMap map = map_of({f32({2})});
  // Input 7 is not in the map. Unlike a missing output, which is returned as an error, this ends
  // in a panic, so the test has to catch its message.
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)aten_output_buffers(
                  map, indices({0}), held_list({at::arange(2, at::TensorOptions().dtype(at::kFloat))}), indices({7}));
            }),
            "called `Result::unwrap()` on an `Err` value: no tensor exists for 7");
}

TEST(AtenResults, ResultsOfAnotherTypeAreConverted) {
  const TensorLikeMap map = map_of({TensorLike(dims({3}), ElementKind::Float64)});
  const std::vector<IrBuffer> buffers =
      aten_output_buffers(map, indices({0}), held_list({at::arange(3, at::TensorOptions().dtype(at::kInt))}), {})
          .value();
  // The Int results 0, 1, 2 are converted to the output's declared type, so the buffer must be
  // read as doubles.
  EXPECT_EQ(values_of<double>(buffers[0]), (std::vector<double>{0, 1, 2}));
}

TEST(AtenResults, ViewsOfAnInputShareItsBlock) {
  const TensorLikeMap map = map_of({f32({2}, {1, 2}), f32({1, 3}, {3, 4, 5}), f32({4, 3}), f32({3})});
  // Wraps the memory of input 1 without copying, so views made from it point into that input's
  // block.
  const at::Tensor second = torch_of(import_tensor(map.index(TensorIndex{1})).value());
  const IrBuffer& block = map.index(TensorIndex{1}).buffer;

  // Reshaping a contiguous tensor gives a view. Both inputs are offered, and the block has to be
  // found by address: it belongs to the second.
  const std::vector<IrBuffer> same =
      aten_output_buffers(map, indices({3}), held_list({second.reshape({3})}), indices({0, 1})).value();
  EXPECT_EQ(same[0].memory().ptr, block.memory().ptr);
  EXPECT_EQ(same[0].offset(), block.offset());
  // Three floats of 4 bytes.
  EXPECT_EQ(same[0].len(), 12U);

  // A broadcast [1, 3] -> [4, 3] reaches 12 bytes of the block (strides [0, 1]); laid out
  // dense for the unlabeled output.
  const std::vector<IrBuffer> expanded =
      aten_output_buffers(map, indices({2}), held_list({second.expand({4, 3})}), indices({0, 1})).value();
  // Sharing would give only three floats, while a row-major [4, 3] output needs twelve, so the row
  // is written out four times.
  EXPECT_EQ(values_of(expanded[0]), (std::vector<float>{3, 4, 5, 3, 4, 5, 3, 4, 5, 3, 4, 5}));
}

TEST(AtenResults, ViewsPastAnInputsWindowAreCopied) {
  // The input holds the first two floats of a block of four; the result starts there and
  // reads all four.
  const IrBuffer block = IrBuffer::from_vec(std::vector<float>{1, 2, 3, 4});
  TensorLike window = f32({2});
  // The window is 8 bytes of a 16-byte block. Both records start at the same address, so a
  // matching start alone does not allow sharing.
  window.buffer = block.slice(0, 8).value();
  TensorLike whole = f32({4});
  whole.buffer = block;
  const TensorLikeMap map = map_of({window, f32({4})});
  TorchResults past;
  past.push_back(import_tensor(whole).value());
  // The results are handed over by move. Only the windowed record is listed as an input, and the
  // 16 bytes of the result do not fit its 8.
  const std::vector<IrBuffer> copied = aten_output_buffers(map, indices({1}), std::move(past), indices({0})).value();
  EXPECT_NE(copied[0].memory().ptr, block.memory().ptr);
  EXPECT_EQ(values_of(copied[0]), (std::vector<float>{1, 2, 3, 4}));
}

TEST(AtenResults, ListsAreAddressedByPosition) {
  const std::vector<TensorLike> list{f32({3}, {1, 2, 3}), f32({3})};
  const at::Tensor first = torch_of(import_tensor(list[0]).value());
  const std::vector<IrBuffer> shared =
      aten_output_buffers_at(list, indices({1}), held_list({first}), indices({0})).value();
  // Positions in the list take the place of map indices, and a result over an input's memory is
  // shared here too.
  EXPECT_EQ(shared[0].memory().ptr, list[0].buffer.memory().ptr);
  EXPECT_EQ(outcome(aten_output_buffers_at(list, indices({2}), held_list({first}), {})),
            "index out of bounds: the len is 2 but the index is TensorIndex(2)");
}

TEST(AtenResults, TensorFromTorchCopiesRowMajor) {
  // No output tensor is given here, so there is no layout to keep: the transposed elements are
  // copied in reading order.
  const IrBuffer copied = tensor_from_torch(held(transposed(3, 2))).value();
  EXPECT_EQ(values_of(copied), (std::vector<float>{0, 2, 4, 1, 3, 5}));
}

}  // namespace
}  // namespace npu_executor_common
