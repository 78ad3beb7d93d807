// The ATen-style operators computed through libtorch: views sharing or densifying their input,
// the frame's checks and texts, the element-type faults, empty results feeding the next
// operator, and the Aten operator through the operator driver.
#include "npu-executor-common/aten/aten_calculate.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-executor-common/executor/operator_calculate.h"

namespace npu_executor_common {
namespace {

using namespace testing;
namespace aten = npu_ir_aten::aten;
using npu_ir_aten::AtenOp;
using npu_ir_aten::ScalarBool;
using npu_ir_aten::ScalarFloat;
using npu_ir_aten::ScalarInt;

std::string aten_outcome(const base::Result<std::vector<IrBuffer>, base::Report>& buffers) {
  return buffers ? "ok" : buffers.error().message();
}

TEST(AtenCalculate, ViewsShareTheirInputOrAreLaidOutForTheirOutput) {
  const TensorLikeMap map = map_of({f32({2, 3}, counted(6, 0)), f32({6}), f32({3, 2}),
                                    TensorLike(strided({{3, 1}, {2, 3}}), ElementKind::Float32), f32({1, 3}, {7, 8, 9}),
                                    TensorLike(strided({{4, 0}, {3, 1}}), ElementKind::Float32)});
  const IrBuffer& block = map.index(TensorIndex{0}).buffer;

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
  const std::vector<IrBuffer> kept =
      calculate_aten_op(map, indices({0}), indices({3}), AtenOp(aten::Permute{{1, 0}})).value();
  EXPECT_EQ(kept[0].memory().ptr, block.memory().ptr);

  // A broadcast [1, 3] -> [4, 3] shares the 12 bytes its strides reach.
  const std::vector<IrBuffer> expanded =
      calculate_aten_op(map, indices({4}), indices({5}), AtenOp(aten::Expand{{4, 3}, false})).value();
  EXPECT_EQ(expanded[0].memory().ptr, map.index(TensorIndex{4}).buffer.memory().ptr);
  EXPECT_EQ(expanded[0].len(), 12U);

  EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({0}), indices({2}), AtenOp(aten::View{{2, 3}}))),
            "graph_tensor.shape.to_sizes() ([3, 2]) != strided_shape.to_sizes() ([2, 3])");
}

TEST(AtenCalculate, FrameChecksAndFailureTexts) {
  TensorLikeMap map = map_of({tensor(dims({2}), ElementKind::RawInt32, std::vector<int32_t>{1, 2}),
                              TensorLike(dims({2}), ElementKind::RawInt32), f32({2}, {1, 2})});
  EXPECT_EQ(base::testing::panic_message([&] { (void)calculate_aten_op(map, {}, indices({1}), AtenOp(aten::Noop{})); }),
            "not implemented: unimplemented Noop");
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_aten_op(map, indices({8, 9}), indices({1}), AtenOp(aten::Relu{})); }),
            "assertion failed: inputs.len() == 1 && outputs.len() == 1");
  EXPECT_EQ(base::testing::panic_message(
                [&] { (void)calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::Rand{{2}, {}})); }),
            "assertion failed: inputs.is_empty() && outputs.len() == 1");

  const struct {
    std::vector<TensorIndex> inputs;
    AtenOp op;
    std::string message;
  } cases[] = {
      {indices({0, 0}), AtenOp(aten::AddTensor{ScalarFloat{0.5}}),
       "Internal torch error: For integral input tensors, argument alpha must not be a floating point number."},
      {indices({0, 7}), AtenOp(aten::AddTensor{ScalarInt{1}}), "no tensor exists for 7"},
      {indices({0, 0}), AtenOp(aten::Mm{}), "not implemented: Aten"},
      {indices({0, 0}), AtenOp(aten::AddTensor{ScalarInt{2}}), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(aten_outcome(calculate_aten_op(map, c.inputs, indices({1}), c.op)), c.message);

  const std::vector<TensorLike> list{map.index(TensorIndex{2}), map.index(TensorIndex{2})};
  EXPECT_EQ(aten_outcome(calculate_aten_op_at(list, indices({2}), indices({1}), AtenOp(aten::Neg{}))),
            "index out of bounds: the len is 2 but the index is TensorIndex(2)");

  // A Bool scalar is the integer 1: true + 1 and false + 1 in 64-bit integers, not a Bool sum.
  map.insert(TensorIndex{3}, tensor(dims({2}), ElementKind::Bool, std::vector<uint8_t>{1, 0}));
  map.insert(TensorIndex{4}, TensorLike(dims({2}), ElementKind::RawInt64));
  const std::vector<IrBuffer> sums =
      calculate_aten_op(map, indices({3}), indices({4}), AtenOp(aten::AddScalar{ScalarBool{true}, ScalarInt{1}}))
          .value();
  EXPECT_EQ(values_of<int64_t>(sums[0]), (std::vector<int64_t>{2, 1}));
}

TEST(AtenCalculate, ResultsTakeTheOutputsElementType) {
  const TensorLikeMap map = map_of({tensor(dims({1}), ElementKind::RawInt32, std::vector<int32_t>{7}),
                                    tensor(dims({1}), ElementKind::RawInt32, std::vector<int32_t>{2}),
                                    TensorLike(dims({1}), ElementKind::RawInt32),
                                    tensor(dims({1}), ElementKind::Float8e4m3, std::vector<uint8_t>{0xB8}),
                                    TensorLike(dims({1}), ElementKind::Float8e4m3)});
  const std::vector<IrBuffer> quotient =
      calculate_aten_op(map, indices({0, 1}), indices({2}), AtenOp(aten::DivTensor{})).value();
  EXPECT_EQ(values_of<int32_t>(quotient[0]), (std::vector<int32_t>{3}));
  // -1.0 in e4m3 is computed as a float: its absolute value is 1.0, code 0x38.
  const std::vector<IrBuffer> absolute =
      calculate_aten_op(map, indices({3}), indices({4}), AtenOp(aten::Abs{})).value();
  EXPECT_EQ(bytes_of(absolute[0]), (std::vector<uint8_t>{0x38}));
}

TEST(AtenCalculate, EmptyResultsFeedTheNextOperator) {
  TensorLikeMap map =
      map_of({f32({3}, {0, 0, 0}), TensorLike(dims({0, 1}), ElementKind::RawInt64),
              TensorLike(dims({0, 1}), ElementKind::RawInt64), f32({0}), TensorLike(dims({0}), ElementKind::RawInt64)});
  std::vector<IrBuffer> nonzero = calculate_aten_op(map, indices({0}), indices({1}), AtenOp(aten::Nonzero{})).value();
  EXPECT_EQ(nonzero[0].len(), 0U);
  ASSERT_TRUE(map.index_mut(TensorIndex{1}).set_buffer(std::move(nonzero[0])));
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({1}), indices({2}), AtenOp(aten::Neg{}))), "ok");

  std::vector<IrBuffer> top =
      calculate_aten_op(map, indices({0}), indices({3, 4}), AtenOp(aten::Topk{0, -1, true, true})).value();
  ASSERT_TRUE(map.index_mut(TensorIndex{3}).set_buffer(std::move(top[0])));
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, indices({3}), indices({3}), AtenOp(aten::Exp{}))), "ok");
  EXPECT_EQ(aten_outcome(calculate_aten_op(map, {}, indices({4}),
                                           AtenOp(aten::Randperm{0, {npu_ir_aten::ScalarKind::Int64, {}}}))),
            "ok");
}

TEST(AtenCalculate, AtenOperatorsStoreTheirOutputsThroughTheDriver) {
  TensorLikeMap map = map_of({f32({3}, {1, 2, 3}), f32({3}, {10, 20, 30}), f32({3})});
  map.index_mut(TensorIndex{2}).name = "model/sum";
  const npu_ir::Operator sum{"test/aten",
                             npu_ir::op::Aten{indices({0, 1}), indices({2}), AtenOp(aten::AddTensor{ScalarInt{2}})}};
  ASSERT_TRUE(calculate_into_tensor_map(sum, map));
  EXPECT_EQ(map.index(TensorIndex{2}).name, "model/sum");
  EXPECT_EQ(values_of(map.index(TensorIndex{2}).buffer), (std::vector<float>{21, 42, 63}));
}

}  // namespace
}  // namespace npu_executor_common
