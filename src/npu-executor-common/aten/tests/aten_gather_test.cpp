/*
 * Checks gather through the map store, the list store and the general operator calculation. Small
 * inputs with hand-computed results cover 32-bit and 64-bit indices, and a table of calls pins the
 * exact error texts and which error wins.
 */
#include "npu-executor-common/aten/aten_gather.h"

#include <gtest/gtest.h>

#include <string>

#include "npu-executor-common/aten/aten_calculate.h"
#include "npu-executor-common/tests/executor_test_support.h"

namespace npu_executor_common {
namespace {

using namespace testing;

// The count is read before the call because `values` is moved from in the same argument list,
// where evaluation order is not fixed.
TensorLike i32_index(std::vector<int32_t> values) {
  const uint64_t count = values.size();
  return tensor(dims({count}), ElementKind::RawInt32, std::move(values));
}

TEST(AtenGather, ThirtyTwoBitIndicesArePromotedOnACopy) {
  // Along dimension 0, indices 2 and 0 pick 30 and then 10 from {10, 20, 30}.
  const TensorLikeMap map = map_of({f32({3}, {10, 20, 30}), i32_index({2, 0}), f32({2})});
  const std::vector<IrBuffer> buffers = calculate_aten_gather(map, indices({0, 1}), indices({2}), 0, false).value();
  ASSERT_EQ(buffers.size(), 1U);
  EXPECT_EQ(values_of(buffers[0]), (std::vector<float>{30, 10}));
  // The stored index tensor must keep its 32-bit kind and its values after the call.
  EXPECT_EQ(map.index(TensorIndex{1}).element_type.kind(), ElementKind::RawInt32);
  EXPECT_EQ(values_of<int32_t>(map.index(TensorIndex{1}).buffer), (std::vector<int32_t>{2, 0}));
}

TEST(AtenGather, SixtyFourBitIndicesGoStraightToLibtorch) {
  const TensorLikeMap map =
      map_of({f32({2, 2}, {1, 2, 3, 4}), tensor(dims({2, 1}), ElementKind::RawInt64, std::vector<int64_t>{1, 0}),
              f32({2, 1})});
  // Dimension -1 is the last one, here the columns: row 0 takes column 1, giving 2, and row 1
  // takes column 0, giving 3.
  const std::vector<IrBuffer> buffers = calculate_aten_gather(map, indices({0, 1}), indices({2}), -1, false).value();
  EXPECT_EQ(values_of(buffers[0]), (std::vector<float>{2, 3}));
}

TEST(AtenGather, Errors) {
  // Tensor 3 holds the 64-bit index 5, outside the data's size of 3. With correct counts libtorch
  // refuses it; in the rows with wrong counts the arity text is expected instead, so that check
  // must come first.
  const TensorLikeMap map = map_of({f32({3}, {10, 20, 30}), i32_index({2, 0}), f32({2}),
                                    tensor(dims({1}), ElementKind::RawInt64, std::vector<int64_t>{5})});
  const struct {
    std::vector<TensorIndex> inputs;
    std::vector<TensorIndex> outputs;
    std::string message;
  } cases[] = {
      {indices({0}), indices({2}), "index out of bounds: the len is 1 but the index is 1"},
      // A 64-bit index goes to the gather as the operator gives it: other counts are refused
      // in the words of the ATen kinds' arity assertion; the promoting path reads the first
      // two inputs alone.
      {indices({0, 3, 3}), indices({2}), "assertion failed: inputs.len() == 2 && outputs.len() == 1"},
      {indices({0, 3}), {}, "assertion failed: inputs.len() == 2 && outputs.len() == 1"},
      {indices({0, 3}), indices({2, 2}), "assertion failed: inputs.len() == 2 && outputs.len() == 1"},
      {indices({0, 1}), {}, "index out of bounds: the len is 0 but the index is 0"},
      {indices({0, 1, 1}), indices({2}), "ok"},
      {indices({0, 9}), indices({2}), "no tensor exists for 9"},
      {indices({8, 1}), indices({2}), "no tensor exists for 8"},
      {indices({0, 1}), indices({7}), "no tensor exists for 7"},
      {indices({0, 3}), indices({2}), "Internal torch error: index 5 is out of bounds for dimension 0 with size 3"},
  };
  for (const auto& c : cases) {
    const auto buffers = calculate_aten_gather(map, c.inputs, c.outputs, 0, false);
    // A successful call is written as "ok", so one table holds both outcomes and the error is read
    // only on failure.
    EXPECT_EQ(buffers ? "ok" : buffers.error().message(), c.message);
  }
  // The same through the operator calculation, as a model's Gather reaches it.
  const npu_ir_aten::AtenOp gather(npu_ir_aten::aten::Gather{0, false});
  EXPECT_EQ(calculate_aten_op(map, indices({0, 3, 3}), indices({2}), gather).error().message(),
            "assertion failed: inputs.len() == 2 && outputs.len() == 1");
}

// A TensorIndex is the position in the vector here. The repeated index 1 picks 20 twice, and index
// 2 then picks 30.
TEST(AtenGather, ListsAreAddressedByPosition) {
  const std::vector<TensorLike> list{f32({3}, {10, 20, 30}), i32_index({1, 1, 2}), f32({3})};
  EXPECT_EQ(values_of(calculate_aten_gather_list(list, indices({0, 1}), indices({2}), 0, false).value()[0]),
            (std::vector<float>{20, 20, 30}));
  // Position 4 is past the three entries, and a list words this as a bounds error where the map
  // says that no tensor exists.
  EXPECT_EQ(calculate_aten_gather_list(list, indices({0, 4}), indices({2}), 0, false).error().message(),
            "index out of bounds: the len is 3 but the index is TensorIndex(4)");
}

}  // namespace
}  // namespace npu_executor_common
