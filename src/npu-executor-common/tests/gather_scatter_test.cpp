// The gather and scatter kernels: index arithmetic (stride, negative and clamped indices),
// index and data layouts, single indices, sparsity masking, duplicate and bounds checks, the
// refused types, and the tensor map left as it was.
#include <gtest/gtest.h>

#include <fmt/ranges.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/debug.h"
#include "kernel_tensors.h"
#include "npu-executor-common/kernels/gather.h"
#include "npu-executor-common/kernels/scatter.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::Shape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using testing::aligned_rows;
using testing::dims;
using testing::map_of;
using testing::strided;
using testing::tensor;
using testing::values_of;
using K = npu_ir_common::ElementKind;

constexpr TensorIndex kInput{0};
constexpr TensorIndex kIndices{1};
constexpr TensorIndex kOutput{2};

std::vector<int32_t> gathered(const TensorLike& input, const TensorLike& indices, Shape output_shape, uint64_t axis,
                              uint64_t stride = 1) {
  const TensorLikeMap map = map_of({input, indices, TensorLike(std::move(output_shape), input.element_type)});
  return values_of<int32_t>(calculate_gather(kInput, kIndices, kOutput, std::nullopt, axis, stride, map).value());
}

std::string gather_refusal(const TensorLike& input, const TensorLike& indices, Shape output_shape, uint64_t axis) {
  const TensorLikeMap map = map_of({input, indices, TensorLike(std::move(output_shape), input.element_type)});
  return calculate_gather(kInput, kIndices, kOutput, std::nullopt, axis, 1, map).error().message();
}

TEST(Gather, IndicesAreDividedClampedAndTakenFromTheEnd) {
  struct Case {
    std::vector<int64_t> indices;
    uint64_t stride;
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases = {
      {{2, -1, 0}, 1, {30, 30, 10}},
      // Past either end the index is clamped to the axis.
      {{5, -7, -3}, 1, {30, 10, 10}},
      // Divided by the stride when it divides exactly, else 0: 8 -> 2, 6 -> 0, -4 -> -1 -> 2.
      {{8, 6, -4}, 4, {30, 10, 30}},
  };
  const TensorLike input = tensor<int32_t>(dims({3}), K::RawInt32, {10, 20, 30});
  for (const Case& c : cases) {
    const TensorLike indices = tensor<int64_t>(dims({c.indices.size()}), K::RawInt64, c.indices);
    EXPECT_EQ(gathered(input, indices, dims({c.indices.size()}), 0, c.stride), c.expected) << c.stride;
  }
  // Stride 4 on an axis of size 5: 8 -> 2, 6 -> 0, -4 -> -1 -> 4.
  const TensorLike five = tensor<int32_t>(dims({5}), K::RawInt32, {0, 10, 20, 30, 40});
  const TensorLike indices = tensor<int64_t>(dims({3}), K::RawInt64, {8, 6, -4});
  EXPECT_EQ(gathered(five, indices, dims({3}), 0, 4), (std::vector<int32_t>{20, 0, 40}));
}

TEST(Gather, IndexAxesReplaceTheGatheredAxis) {
  // [2, 3] along axis 1 by indices of shape [2, 2]: output [2, 2, 2], out[i][j][k] =
  // in[i][idx[j][k]].
  const TensorLike input = tensor<int32_t>(dims({2, 3}), K::RawInt32, {0, 1, 2, 10, 11, 12});
  const TensorLike indices = tensor<int32_t>(dims({2, 2}), K::RawInt32, {2, 0, 1, 1});
  EXPECT_EQ(gathered(input, indices, dims({2, 2, 2}), 1), (std::vector<int32_t>{2, 0, 1, 1, 12, 10, 11, 11}));
  // The same input stored transposed (column-major) gives the same elements.
  const TensorLike transposed = tensor<int32_t>(strided({{2, 1}, {3, 2}}), K::RawInt32, {0, 10, 1, 11, 2, 12});
  EXPECT_EQ(gathered(transposed, indices, dims({2, 2, 2}), 1), (std::vector<int32_t>{2, 0, 1, 1, 12, 10, 11, 11}));
  // A single index (no axes) gathers one column: [2, 3] -> [2].
  const TensorLike single = tensor<int32_t>(dims({}), K::RawInt32, {1});
  EXPECT_EQ(gathered(input, single, dims({2}), 1), (std::vector<int32_t>{1, 11}));
}

// An output stored with gaps (an aligned tail, strides, an offset) or in another order receives
// the gathered values at its own positions, its padding zero; its own sizes are the positions.
TEST(Gather, WritesThroughTheOutputsLayout) {
  const TensorLike input = tensor<int32_t>(dims({2, 3}), K::RawInt32, {1, 2, 3, 4, 5, 6});
  const TensorLike indices = tensor<int64_t>(dims({3}), K::RawInt64, {2, 0, 1});
  const struct {
    Shape shape;
    std::vector<int32_t> stored;
  } cases[] = {
      {dims({2, 3}), {3, 1, 2, 6, 4, 5}},
      {aligned_rows(2, 3, 4), {3, 1, 2, 0, 6, 4, 5, 0}},
      {strided({{2, 5}, {3, 1}}, 1), {0, 3, 1, 2, 0, 0, 6, 4, 5}},
      {strided({{2, 3}, {3, 1}}, 2), {0, 0, 3, 1, 2, 6, 4, 5}},
      {strided({{2, 1}, {3, 2}}), {3, 6, 1, 4, 2, 5}},
  };
  for (const auto& c : cases) {
    const TensorLikeMap map = map_of({input, indices, TensorLike(c.shape, K::RawInt32)});
    const auto result = calculate_gather(kInput, kIndices, kOutput, std::nullopt, 1, 1, map);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(values_of<int32_t>(*result), c.stored) << fmt::format("{:?}", base::dbg(c.shape));
  }
}

TEST(Gather, MovesElementsOfEveryWidthBitForBit) {
  const TensorLike indices = tensor<int32_t>(dims({2}), K::RawInt32, {1, 0});
  const auto run = [&](const TensorLike& input) {
    const TensorLikeMap map = map_of({input, indices, TensorLike(dims({2}), input.element_type)});
    return calculate_gather(kInput, kIndices, kOutput, std::nullopt, 0, 1, map).value();
  };
  EXPECT_EQ(values_of<uint16_t>(run(tensor<uint16_t>(dims({2}), K::Bfloat16, {0x7FC1, 0xFF80}))),
            (std::vector<uint16_t>{0xFF80, 0x7FC1}));
  EXPECT_EQ(values_of<uint8_t>(run(tensor<uint8_t>(dims({2}), K::Float8e4m3, {0x7F, 0x80}))),
            (std::vector<uint8_t>{0x80, 0x7F}));
  EXPECT_EQ(values_of<int64_t>(run(tensor<int64_t>(dims({2}), K::RawInt64, {INT64_MIN, 5}))),
            (std::vector<int64_t>{5, INT64_MIN}));
}

TEST(Gather, RefusalsAndEmptyAxes) {
  const TensorLike input = tensor<int32_t>(dims({3}), K::RawInt32, {10, 20, 30});
  const TensorLike i16_indices = tensor<int16_t>(dims({1}), K::RawInt16, {0});
  EXPECT_EQ(gather_refusal(input, i16_indices, dims({1}), 0),
            "not implemented: Gather: input/output type raw_i32, indices type raw_i16");
  const TensorLike indices = tensor<int64_t>(dims({1}), K::RawInt64, {0});
  const TensorLike packed = tensor<uint8_t>(dims({2}), K::RawInt4, {0x21});
  EXPECT_EQ(gather_refusal(packed, indices, dims({1}), 0),
            "not implemented: Gather: input/output type raw_i4, indices type raw_i64");
  // The stride, axis, positions and sizes come from a model: each that does not fit is the
  // operator's error, in the words of the stop of the same condition.
  const auto refusal = [&](const TensorLike& data, const TensorLike& by, Shape output_shape, uint64_t axis,
                           uint64_t stride) {
    const TensorLikeMap map = map_of({data, by, TensorLike(std::move(output_shape), data.element_type)});
    return calculate_gather(kInput, kIndices, kOutput, std::nullopt, axis, stride, map).error().message();
  };
  EXPECT_EQ(refusal(input, indices, dims({1}), 0, 0), "attempt to calculate the remainder with a divisor of zero");
  EXPECT_EQ(refusal(input, indices, dims({1}), 1, 1), "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(refusal(input, indices, dims({2}), 0, 1), "index out of bounds: the len is 1 but the index is 1");
  EXPECT_EQ(refusal(input, tensor<int64_t>(dims({}), K::RawInt64, {0}), dims({1}), 2, 1),
            "index out of bounds: the len is 1 but the index is 2");
  EXPECT_EQ(refusal(tensor<uint8_t>(dims({3}), K::RawInt5, {1, 2, 3}), indices, dims({1}), 0, 1),
            "size_in_bytes of i5 should not be used");
  // An empty gathered axis is fine while the output is empty too, and refused otherwise.
  const TensorLike empty = TensorLike(dims({0}), K::RawInt32);
  const TensorLike no_indices = tensor<int64_t>(dims({0}), K::RawInt64, {});
  EXPECT_EQ(gathered(empty, no_indices, dims({0}), 0), std::vector<int32_t>{});
  EXPECT_EQ(refusal(empty, indices, dims({1}), 0, 1), "index out of bounds: the len is 0 but the index is 0");
  // Missing tensors are named in lookup order: indices, output, input.
  const TensorLikeMap map = map_of({input});
  EXPECT_EQ(calculate_gather(kInput, TensorIndex{7}, TensorIndex{8}, std::nullopt, 0, 1, map).error().message(),
            "no tensor exists for 7");
}

TEST(Gather, SparsityReplacesEntriesPastTheValidCount) {
  const TensorLike input = tensor<int32_t>(dims({10}), K::RawInt32, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90});
  const npu_ir_common::sparse_axis::Sparsity sparsity{.dummy_index = 0, .sparse_axis = 1};
  const auto run = [&](const TensorLike& indices, const TensorLike& counts, Shape output_shape) {
    const TensorLikeMap map = map_of({input, indices, TensorLike(std::move(output_shape), K::RawInt32), counts});
    const auto result =
        calculate_gather(kInput, kIndices, kOutput, GatherSparsity{TensorIndex{3}, sparsity}, 0, 1, map);
    EXPECT_EQ(values_of<int32_t>(map.index(kIndices).buffer), values_of<int32_t>(indices.buffer));
    return values_of<int32_t>(result.value());
  };
  const TensorLike rows = tensor<int32_t>(dims({2, 3}), K::RawInt32, {4, 5, 6, 7, 8, 9});
  EXPECT_EQ(run(rows, tensor<int32_t>(dims({2}), K::RawInt32, {2, 1}), dims({2, 3})),
            (std::vector<int32_t>{40, 50, 0, 70, 0, 0}));
  // Counts of 0 or less replace the whole row.
  EXPECT_EQ(run(rows, tensor<int32_t>(dims({2}), K::RawInt32, {0, -3}), dims({2, 3})),
            (std::vector<int32_t>{0, 0, 0, 0, 0, 0}));
  // A leading axis of size 1 drops out: the count has no axes.
  const TensorLike one_row = tensor<int32_t>(dims({1, 4}), K::RawInt32, {1, 2, 3, 4});
  EXPECT_EQ(run(one_row, tensor<int32_t>(dims({}), K::RawInt32, {2}), dims({1, 4})),
            (std::vector<int32_t>{10, 20, 0, 0}));
  // Int32 indices pass the masking and are refused by the gather.
  const TensorLike quantized = tensor<int32_t>(
      dims({2, 3}), ElementType(K::Int32, npu_ir_common::QuantizationInfo{{{-2147483648.0, 2147483647.0}}, {}}),
      {4, 5, 6, 7, 8, 9});
  const TensorLikeMap quantized_map = map_of(
      {input, quantized, TensorLike(dims({2, 3}), K::RawInt32), tensor<int32_t>(dims({2}), K::RawInt32, {2, 1})});
  EXPECT_EQ(calculate_gather(kInput, kIndices, kOutput, GatherSparsity{TensorIndex{3}, sparsity}, 0, 1, quantized_map)
                .error()
                .message()
                .substr(0, 61),
            "not implemented: Gather: input/output type raw_i32, indices t");
  const TensorLike f32_counts = tensor<float>(dims({2}), K::Float32, {1, 1});
  const TensorLikeMap map = map_of({input, rows, TensorLike(dims({2, 3}), K::RawInt32), f32_counts});
  EXPECT_EQ(calculate_gather(kInput, kIndices, kOutput, GatherSparsity{TensorIndex{3}, sparsity}, 0, 1, map)
                .error()
                .message(),
            "Invalid type reference of `i32` to tensor of type `f32`");
}

TEST(Gather, OperatorFormsAndTheirSparsityFields) {
  const TensorLike input = tensor<int32_t>(dims({3}), K::RawInt32, {10, 20, 30});
  const TensorLike indices = tensor<int32_t>(dims({2}), K::RawInt32, {2, 1});
  const TensorLikeMap map = map_of({input, indices, TensorLike(dims({2}), K::RawInt32)});
  // Gather's own sparsity field is never applied.
  const npu_ir::op::Gather gather{kInput, kIndices, kOutput, 0, npu_ir_common::sparse_axis::Sparsity{}};
  EXPECT_EQ(values_of<int32_t>(calculate_gather(gather, map).value()), (std::vector<int32_t>{30, 20}));
  npu_ir::op::GatherKernel kernel{
      kInput, kIndices, std::nullopt, kOutput, 0, 1, npu_ir_common::sparse_axis::Sparsity{}};
  EXPECT_EQ(calculate_gather(kernel, map).error().message(), "sparsity is inconsistent");
  kernel.tensor_sparsity.reset();
  EXPECT_EQ(values_of<int32_t>(calculate_gather(kernel, map).value()), (std::vector<int32_t>{30, 20}));
}

TEST(Gather, OneThreadAndManyWriteTheSameBytes) {
  std::vector<int32_t> data(1 << 16);
  std::iota(data.begin(), data.end(), 0);
  std::vector<int64_t> picks(1 << 12);
  for (size_t i = 0; i < picks.size(); ++i) picks[i] = static_cast<int64_t>((i * 7919) % 700) - 300;
  const TensorLike input = tensor<int32_t>(dims({256, 256}), K::RawInt32, data);
  const TensorLike indices = tensor<int64_t>(dims({picks.size()}), K::RawInt64, picks);
  const auto run = [&] { return gathered(input, indices, dims({256, picks.size()}), 1); };
  // An arena of one thread: its loops run whole on the calling thread.
  const std::vector<int32_t> single = tbb::task_arena(1).execute(run);
  EXPECT_EQ(run(), single);
}

// --- scatter ---------------------------------------------------------------------------------

struct ScatterRun {
  TensorLike table;
  TensorLike updates;
  TensorLike indices;
  uint64_t axis = 0;
  uint64_t stride = 1;

  base::Result<IrBuffer, base::Report> result() const {
    const TensorLikeMap map = map_of({table, updates, indices});
    auto buffer = calculate_scatter(TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, axis, stride, map);
    EXPECT_EQ(values_of<int32_t>(map.index(TensorIndex{0}).buffer), values_of<int32_t>(table.buffer));
    return buffer;
  }
  std::string outcome() const {
    const auto buffer = result();
    if (!buffer) return buffer.error().message();
    return fmt::format("{}", values_of<int32_t>(*buffer));
  }
};

ScatterRun scatter_1d(std::vector<int64_t> indices, std::vector<int32_t> updates, uint64_t size = 5,
                      uint64_t stride = 1) {
  return {TensorLike(tensor<int32_t>(dims({size}), K::RawInt32, std::vector<int32_t>(size, 0))),
          tensor<int32_t>(dims({updates.size()}), K::RawInt32, updates),
          tensor<int64_t>(dims({indices.size()}), K::RawInt64, indices), 0, stride};
}

TEST(Scatter, IndexChecksAndArithmetic) {
  struct Case {
    ScatterRun run;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {scatter_1d({3, 1}, {7, 9}), "[0, 9, 0, 7, 0]"},
      {scatter_1d({-1}, {7}), "[0, 0, 0, 0, 7]"},
      {scatter_1d({5}, {7}), "Scatter index is out of bounds"},
      {scatter_1d({-6}, {7}), "Scatter index is out of bounds"},
      // Duplicates are found after negative indices are taken from the end, before any write.
      {scatter_1d({1, -4}, {7, 9}), "indices contain duplicate elements"},
      {scatter_1d({1, 6}, {7, 9}), "Scatter index is out of bounds"},
      // Stride 2 on an axis of 4: 6 and 7 both reach element 3, the later update stays.
      {scatter_1d({6, 7}, {7, 9}, 4, 2), "[0, 0, 0, 9]"},
      {scatter_1d({-3}, {7}, 4, 2), "[0, 0, 0, 7]"},
      // No updates: the table comes back, even with stride 0; duplicates are still refused.
      {scatter_1d({}, {}, 3, 0), "[0, 0, 0]"},
      {{tensor<int32_t>(dims({2}), K::RawInt32, {1, 2}), tensor<int32_t>(dims({0}), K::RawInt32, {}),
        tensor<int64_t>(dims({2}), K::RawInt64, {1, 1}), 0, 0},
       "indices contain duplicate elements"},
      // A stride of 0, an axis past the table's and more updates than indices, from a model,
      // are the operator's errors.
      {scatter_1d({1}, {7}, 3, 0), "attempt to divide by zero"},
      {{tensor<int32_t>(dims({3}), K::RawInt32, {0, 0, 0}), tensor<int32_t>(dims({1}), K::RawInt32, {7}),
        tensor<int64_t>(dims({1}), K::RawInt64, {0}), 1},
       "index out of bounds: the len is 1 but the index is 1"},
      {scatter_1d({1}, {7, 9}), "index out of bounds: the len is 1 but the index is 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run.outcome(), c.outcome) << c.outcome;
}

TEST(Scatter, SlicesAlongTheAxisInTheTablesOwnLayout) {
  const TensorLike table = tensor<int32_t>(dims({2, 3}), K::RawInt32, {0, 1, 2, 3, 4, 5});
  // table[i][indices[j]] = updates[i][j].
  const ScatterRun columns{table, tensor<int32_t>(dims({2, 2}), K::RawInt32, {10, 11, 12, 13}),
                           tensor<int32_t>(dims({2}), K::RawInt32, {2, 0}), 1};
  EXPECT_EQ(columns.outcome(), "[11, 1, 10, 13, 4, 12]");
  // A single index: column 2 of each row.
  const ScatterRun single{table, tensor<int32_t>(dims({2}), K::RawInt32, {20, 30}),
                          tensor<int32_t>(dims({}), K::RawInt32, {2}), 1};
  EXPECT_EQ(single.outcome(), "[0, 1, 20, 3, 4, 30]");
  // A transposed table keeps its layout: the writes land where its elements live.
  const TensorLike transposed = tensor<int32_t>(strided({{2, 1}, {3, 2}}), K::RawInt32, {0, 3, 1, 4, 2, 5});
  const ScatterRun strided_table{transposed, tensor<int32_t>(dims({2}), K::RawInt32, {20, 30}),
                                 tensor<int32_t>(dims({}), K::RawInt32, {2}), 1};
  EXPECT_EQ(strided_table.outcome(), "[0, 3, 1, 4, 20, 30]");
}

// The operator's output receives the scattered table at its own positions when the table lies
// otherwise: transposed, or with an aligned tail, into a dense output; the table's own layout
// into an output of that layout stays as it is.
TEST(Scatter, TheOperatorsOutputTakesTheTableInItsOwnLayout) {
  const TensorLike updates = tensor<int32_t>(dims({2}), K::RawInt32, {20, 30});
  const TensorLike column = tensor<int32_t>(dims({}), K::RawInt32, {2});
  const TensorLike transposed = tensor<int32_t>(strided({{2, 1}, {3, 2}}), K::RawInt32, {0, 3, 1, 4, 2, 5});
  const TensorLike aligned = tensor<int32_t>(aligned_rows(2, 3, 4), K::RawInt32, {0, 1, 2, 9, 3, 4, 5, 9});
  const struct {
    const TensorLike& table;
    npu_ir_common::Shape output;
    std::vector<int32_t> stored;
  } cases[] = {
      {transposed, dims({2, 3}), {0, 1, 20, 3, 4, 30}},
      {aligned, dims({2, 3}), {0, 1, 20, 3, 4, 30}},
      {transposed, strided({{2, 1}, {3, 2}}), {0, 3, 1, 4, 20, 30}},
  };
  for (const auto& c : cases) {
    const TensorLikeMap map = map_of({c.table, updates, column, TensorLike(c.output, K::RawInt32)});
    const npu_ir::op::Scatter scatter{TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, 1};
    EXPECT_EQ(values_of<int32_t>(calculate_scatter(scatter, map).value()), c.stored);
  }
}

TEST(Scatter, RefusedTypesAndMissingTensors) {
  ScatterRun run = scatter_1d({0}, {1});
  run.indices = tensor<int32_t>(dims({1}), ElementType(K::Int32, npu_ir_common::QuantizationInfo{{{-1, 1}}, {}}), {0});
  EXPECT_EQ(run.result().error().message().substr(0, 60),
            "not implemented: Scatter: table/output type raw_i32, indices");
  const TensorLikeMap map = map_of({run.table});
  EXPECT_EQ(calculate_scatter(TensorIndex{0}, TensorIndex{5}, TensorIndex{6}, 0, 1, map).error().message(),
            "no tensor exists for 5");
}

// --- both ------------------------------------------------------------------------------------

// A single index keeps the layout of a strided tensor: its elements are read where they lie.
TEST(GatherAndScatter, ASingleIndexKeepsStridedLayouts) {
  // Scatter: updates [2, 3] stored column-major, into column 1 of a [2, 2, 3] table's axis 1.
  const TensorLike table = tensor<int32_t>(dims({2, 2, 3}), K::RawInt32, std::vector<int32_t>(12, 0));
  const TensorLike column_major = tensor<int32_t>(strided({{2, 1}, {3, 2}}), K::RawInt32, {1, 4, 2, 5, 3, 6});
  const TensorLike one = tensor<int32_t>(dims({}), K::RawInt32, {1});
  EXPECT_EQ((ScatterRun{table, column_major, one, 1}.outcome()), "[0, 0, 0, 1, 2, 3, 0, 0, 0, 4, 5, 6]");
  // An index without axes at an element offset, and updates at one.
  const TensorLike offset_index = tensor<int32_t>(strided({}, 2), K::RawInt32, {0, 0, 1});
  const TensorLike offset_updates = tensor<int32_t>(strided({{3, 1}}, 1), K::RawInt32, {0, 7, 8, 9});
  const TensorLike rows = tensor<int32_t>(dims({2, 3}), K::RawInt32, std::vector<int32_t>(6, 0));
  EXPECT_EQ((ScatterRun{rows, offset_updates, offset_index, 0}.outcome()), "[0, 0, 0, 7, 8, 9]");
  // Gather: the same offset index, and an output at an offset, which receives the column where
  // its own layout puts it.
  const TensorLike input = tensor<int32_t>(dims({2, 3}), K::RawInt32, {0, 1, 2, 10, 11, 12});
  const TensorLikeMap map = map_of({input, offset_index, TensorLike(strided({{2, 1}}, 3), K::RawInt32)});
  EXPECT_EQ(values_of<int32_t>(calculate_gather(kInput, kIndices, kOutput, std::nullopt, 1, 1, map).value()),
            (std::vector<int32_t>{0, 0, 0, 1, 11}));
}

// A single index keeps an aligned layout too: the gathered output and the scattered updates
// are written and read at their own positions, not along their aligned sizes.
TEST(GatherAndScatter, ASingleIndexKeepsAlignedLayouts) {
  const TensorLike one = tensor<int32_t>(dims({}), K::RawInt32, {1});
  // Gather: row 1 of each [2, 3] block of a [2, 2, 3] input into [2, 3] rows aligned to 4.
  const TensorLike input = tensor<int32_t>(dims({2, 2, 3}), K::RawInt32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const TensorLikeMap map = map_of({input, one, TensorLike(aligned_rows(2, 3, 4), K::RawInt32)});
  const auto result = calculate_gather(kInput, kIndices, kOutput, std::nullopt, 1, 1, map);
  ASSERT_TRUE(result) << result.error().message();
  TensorLike output(aligned_rows(2, 3, 4), K::RawInt32);
  output.buffer = *result;
  std::vector<int32_t> read;
  output.view<int32_t>().value().for_each([&](int32_t value) { read.push_back(value); });
  EXPECT_EQ(read, (std::vector<int32_t>{4, 5, 6, 10, 11, 12}));
  // Scatter: aligned [2, 3] updates into row 1 of each block; their padding is no update.
  const TensorLike table = tensor<int32_t>(dims({2, 2, 3}), K::RawInt32, std::vector<int32_t>(12, 0));
  const TensorLike updates = tensor<int32_t>(aligned_rows(2, 3, 4), K::RawInt32, {1, 2, 3, 99, 4, 5, 6, 99});
  EXPECT_EQ((ScatterRun{table, updates, one, 1}.outcome()), "[0, 0, 0, 1, 2, 3, 0, 0, 0, 4, 5, 6]");
}

// Random shapes, axes, strides and layouts (dense, permuted, at an offset) of every operand
// against the rules written out element by element.
struct Laid {
  TensorLike tensor;
  std::vector<int64_t> values;  // in row-major order
};

std::vector<size_t> unravel(size_t flat, const std::vector<uint64_t>& sizes) {
  std::vector<size_t> position(sizes.size());
  for (size_t d = sizes.size(); d-- > 0; flat /= sizes[d]) position[d] = flat % sizes[d];
  return position;
}

size_t ravel(const std::vector<size_t>& position, const std::vector<uint64_t>& sizes) {
  size_t flat = 0;
  for (size_t d = 0; d < sizes.size(); ++d) flat = flat * sizes[d] + position[d];
  return flat;
}

size_t count_of(const std::vector<uint64_t>& sizes) {
  return std::accumulate(sizes.begin(), sizes.end(), size_t{1}, std::multiplies<>());
}

// The position of the data (table) element that walked position `at` pairs with through index c.
std::vector<size_t> data_position(const std::vector<size_t>& at, uint64_t axis, size_t k, int64_t c) {
  std::vector<size_t> position(at.begin(), at.begin() + static_cast<ptrdiff_t>(axis));
  position.push_back(static_cast<size_t>(c));
  position.insert(position.end(), at.begin() + static_cast<ptrdiff_t>(axis + k), at.end());
  return position;
}

template <class T>
Laid laid_out(std::mt19937& rng, const std::vector<uint64_t>& sizes, std::vector<int64_t> values, K kind) {
  if (rng() % 3 == 0) return {tensor<T>(dims(sizes), kind, std::vector<T>(values.begin(), values.end())), values};
  std::vector<size_t> order(sizes.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  std::vector<std::pair<uint64_t, int64_t>> axes(sizes.size());
  int64_t stride = 1;
  for (size_t k = order.size(); k-- > 0; stride *= static_cast<int64_t>(sizes[order[k]])) {
    axes[order[k]] = {sizes[order[k]], stride};
  }
  const auto offset = static_cast<int64_t>(rng() % 3);
  std::vector<T> stored(static_cast<size_t>(offset + stride), T{});
  for (size_t flat = 0; flat < values.size(); ++flat) {
    const std::vector<size_t> position = unravel(flat, sizes);
    int64_t at = offset;
    for (size_t d = 0; d < sizes.size(); ++d) at += static_cast<int64_t>(position[d]) * axes[d].second;
    stored[static_cast<size_t>(at)] = static_cast<T>(values[flat]);
  }
  return {tensor<T>(strided(axes, offset), kind, std::move(stored)), std::move(values)};
}

TEST(GatherAndScatter, RandomLayoutsFollowTheIndexRules) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint64_t> data_sizes(1 + rng() % 3);
    for (uint64_t& size : data_sizes) size = 1 + rng() % 4;
    const uint64_t axis = rng() % data_sizes.size();
    std::vector<uint64_t> index_sizes(rng() % 3);
    for (uint64_t& size : index_sizes) size = 1 + rng() % 3;
    const size_t k = index_sizes.size();
    const auto size = static_cast<int64_t>(data_sizes[axis]);
    const auto stride = static_cast<int64_t>(1 + rng() % 3);
    std::vector<uint64_t> walked(data_sizes.begin(), data_sizes.begin() + static_cast<ptrdiff_t>(axis));
    walked.insert(walked.end(), index_sizes.begin(), index_sizes.end());
    walked.insert(walked.end(), data_sizes.begin() + static_cast<ptrdiff_t>(axis) + 1, data_sizes.end());
    std::vector<int64_t> data(count_of(data_sizes));
    for (int64_t& value : data) value = static_cast<int64_t>(rng() % 1000);
    std::vector<int64_t> index(count_of(index_sizes));
    for (int64_t& value : index) value = static_cast<int64_t>(rng() % (4 * size * stride + 1)) - 2 * size * stride;
    const bool wide = rng() % 2 == 0;
    const Laid input = laid_out<int32_t>(rng, data_sizes, data, K::RawInt32);
    const Laid indices = wide ? laid_out<int64_t>(rng, index_sizes, index, K::RawInt64)
                              : laid_out<int32_t>(rng, index_sizes, index, K::RawInt32);
    const auto index_at = [&](const std::vector<size_t>& at) {
      return index[ravel({at.begin() + static_cast<ptrdiff_t>(axis), at.begin() + static_cast<ptrdiff_t>(axis + k)},
                         index_sizes)];
    };

    // Gather: divided when the stride divides, else 0; clamped; negative from the end.
    std::vector<int32_t> gathered_values(count_of(walked));
    for (size_t flat = 0; flat < gathered_values.size(); ++flat) {
      const std::vector<size_t> at = unravel(flat, walked);
      const int64_t v = index_at(at);
      int64_t c = std::clamp(v % stride == 0 ? v / stride : 0, -size, size - 1);
      if (c < 0) c += size;
      gathered_values[flat] = static_cast<int32_t>(data[ravel(data_position(at, axis, k, c), data_sizes)]);
    }
    const TensorLikeMap map = map_of({input.tensor, indices.tensor, TensorLike(dims(walked), K::RawInt32)});
    const auto gather = calculate_gather(kInput, kIndices, kOutput, std::nullopt, axis, stride, map);
    EXPECT_EQ(gather ? values_of<int32_t>(*gather) : std::vector<int32_t>{}, gathered_values) << "round " << round;

    // Scatter: duplicates refused before any write, quotients outside the axis refused, the
    // updates written in row-major order.
    std::vector<int64_t> updates(count_of(walked));
    for (int64_t& value : updates) value = static_cast<int64_t>(rng() % 1000) + 1000;
    std::string expected;
    std::vector<int64_t> table = data;
    std::set<int64_t> seen;
    for (const int64_t v : index) {
      if (!seen.insert(v < 0 ? v + size : v).second) expected = "indices contain duplicate elements";
    }
    for (size_t flat = 0; flat < updates.size() && expected.empty(); ++flat) {
      const std::vector<size_t> at = unravel(flat, walked);
      const int64_t q = index_at(at) / stride;
      if (q < -size || q >= size) {
        expected = "Scatter index is out of bounds";
      } else {
        table[ravel(data_position(at, axis, k, q < 0 ? q + size : q), data_sizes)] = updates[flat];
      }
    }
    if (expected.empty()) expected = fmt::format("{}", table);
    const Laid laid_updates = laid_out<int32_t>(rng, walked, updates, K::RawInt32);
    ScatterRun run{input.tensor, laid_updates.tensor, indices.tensor, axis, static_cast<uint64_t>(stride)};
    const auto scattered = run.result();
    std::string outcome = scattered ? "" : scattered.error().message();
    if (scattered) {
      // Read back through the table's own layout.
      TensorLike result = input.tensor;
      result.buffer = *scattered;
      std::vector<int64_t> read;
      result.view<int32_t>().value().for_each([&](int32_t value) { read.push_back(value); });
      outcome = fmt::format("{}", read);
    }
    EXPECT_EQ(outcome, expected) << "round " << round;
  }
}

}  // namespace
}  // namespace npu_executor_common
