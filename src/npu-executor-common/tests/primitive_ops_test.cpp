// The primitive operators through their entry: every kind, the re-descriptions, the input
// counts, and the kernels' own rules.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "npu-executor-common/primitive/primitive_kernels.h"
#include "npu-executor-common/primitive/primitive_op.h"
#include "npu-executor-common/primitive/requantize.h"
#include "npu-executor-common/tests/kernel_tensors.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_aten::PrimitiveOperator;
using npu_ir_aten::ReduceOpKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = npu_ir_common::ElementKind;
namespace primitive = npu_ir_aten::primitive;

// "ok", the error's message, or "panic: " and the fatal text.
std::string primitive_outcome(const PrimitiveOperator& op, std::vector<uint64_t> inputs, uint64_t output,
                              const TensorLikeMap& map) {
  std::vector<TensorIndex> indices;
  for (const uint64_t i : inputs) indices.push_back(TensorIndex{i});
  std::string text;
  // The callable fills `text` by reference, and `panic_message` hands back "<no panic>" when it
  // runs to its end. A stop inside the calculation leaves `text` empty, so the two outcomes are
  // told apart by `stop` and not by `text`.
  const std::string stop = base::testing::panic_message([&] {
    const auto result = calculate_primitive(op, indices, TensorIndex{output}, map);
    text = result ? "ok" : result.error().message();
  });
  // The "panic: " prefix keeps a fatal stop from matching the same words returned as an error. An
  // expected string without the prefix therefore also demands that the operator reported the
  // problem through its result.
  return stop == "<no panic>" ? text : "panic: " + stop;
}

// Meant for calculations that succeed: the result is unwrapped without a look at its error. Only
// the buffer goes to `values_of`, not the shape, so values come in storage order and any padding
// comes with them. Expected lists read as row-major only where the output is dense.
template <class T>
std::vector<T> computed(const PrimitiveOperator& op, std::vector<uint64_t> inputs, uint64_t output,
                        const TensorLikeMap& map) {
  std::vector<TensorIndex> indices;
  for (const uint64_t i : inputs) indices.push_back(TensorIndex{i});
  return values_of<T>(calculate_primitive(op, indices, TensorIndex{output}, map).value().buffer);
}

// 0, 1: f32 [2, 3]; 2: bool [2, 3]; 3: raw_i32 [2, 3] indices; 4-7: outputs f32 [2, 3],
// bool [2, 3], raw_i32 [2, 3], f32 [3]; 8: raw_i32 [1]; 9-14: outputs f32 [4, 3], [2, 1],
// [2, 6], [6], [2, 2], [2, 2, 2]; 15: f32 [2, 1].
TensorLikeMap fixture() {
  // A tensor's position in this list is the index the tests use for it, so new tensors belong at
  // the end; one inserted earlier would shift the numbers in the tables below. Entries built
  // without values serve as outputs, which only supply a shape and an element type. Indices such
  // as 98 and 99 are left free on purpose of the tests that need a missing tensor.
  return map_of({
      tensor<float>(dims({2, 3}), K::Float32, {1, 2, 3, 4, 5, 6}),
      tensor<float>(dims({2, 3}), K::Float32, {6, 5, 4, 3, 2, 1}),
      tensor<uint8_t>(dims({2, 3}), K::Bool, {1, 0, 1, 0, 1, 0}),
      tensor<int32_t>(dims({2, 3}), K::RawInt32, {0, 1, 0, 1, 0, 1}),
      TensorLike(dims({2, 3}), K::Float32),
      TensorLike(dims({2, 3}), K::Bool),
      TensorLike(dims({2, 3}), K::RawInt32),
      TensorLike(dims({3}), K::Float32),
      tensor<int32_t>(dims({1}), K::RawInt32, {2}),
      TensorLike(dims({4, 3}), K::Float32),
      TensorLike(dims({2, 1}), K::Float32),
      TensorLike(dims({2, 6}), K::Float32),
      TensorLike(dims({6}), K::Float32),
      TensorLike(dims({2, 2}), K::Float32),
      TensorLike(dims({2, 2, 2}), K::Float32),
      tensor<float>(dims({2, 1}), K::Float32, {7, 8}),
  });
}

// One row of the table below: the operator, the fixture indices it reads and writes, and the exact
// text `primitive_outcome` must return for them.
struct KindCase {
  PrimitiveOperator op;
  std::vector<uint64_t> inputs;
  uint64_t output;
  std::string expected;
};

// Every kind in kind order: computed, or the refusal its calculation gives.
TEST(PrimitiveOps, EveryKindComputesOrRefuses) {
  const TensorLikeMap map = fixture();
  // Output shapes follow from the parameters. On the [2, 3] input, padding axis 1 by 1 and 2 gives
  // 3 + 1 + 2 = 6 columns, a slice from 1 leaves 2, a stride of 2 keeps positions 0 and 2, and a
  // window of 2 fits 3 - 2 + 1 = 2 times. `Noop`, `Permute` and `Tile` name output 99, which is
  // not in the map, and still succeed because their result is derived from the input alone.
  const std::vector<KindCase> cases{
      {primitive::Noop{}, {0}, 99, "ok"},
      {primitive::LessThanOrEqual{}, {0, 1}, 5, "ok"},
      {primitive::Equal{}, {0, 1}, 5, "ok"},
      {primitive::IsNan{}, {0}, 5, "ok"},
      {primitive::Add{}, {0, 1}, 4, "ok"},
      {primitive::BitAnd{}, {0, 1}, 4, "ok"},
      {primitive::BitOr{}, {0, 1}, 4, "ok"},
      {primitive::BitNot{}, {2}, 5, "ok"},
      {primitive::Cast{}, {0}, 6, "ok"},
      {primitive::Concat{0}, {0, 1}, 9, "ok"},
      {primitive::Cos{}, {0}, 4, "ok"},
      {primitive::Div{}, {0, 1}, 4, "ok"},
      {primitive::Erf{}, {0}, 4, "ok"},
      {primitive::Exp{}, {0}, 4, "ok"},
      {primitive::FpToFxp{}, {0}, 6, "ok"},
      {primitive::Gather{1, {}}, {0, 8}, 10, "ok"},
      {primitive::GatherElements{0}, {0, 3, 1}, 4, "ok"},
      {primitive::Log{}, {0}, 4, "ok"},
      {primitive::Max{}, {0, 1}, 4, "ok"},
      {primitive::Min{}, {0, 1}, 4, "ok"},
      {primitive::Mul{}, {0, 1}, 4, "ok"},
      {primitive::Neg{}, {0}, 4, "ok"},
      {primitive::NegExp{}, {0}, 4, "ok"},
      {primitive::Pad{1, 1, 2, {}}, {0}, 11, "ok"},
      {primitive::Permute{{1, 0}}, {0}, 99, "ok"},
      {primitive::Pow{}, {0, 1}, 4, "ok"},
      {primitive::Scatter{1}, {0, 8, 15}, 4, "ok"},
      {primitive::Sigmoid{}, {0}, 4, "ok"},
      {primitive::Sin{}, {0}, 4, "ok"},
      {primitive::Tanh{}, {0}, 4, "ok"},
      {primitive::Reduce{{0}, ReduceOpKind::Add}, {0}, 7, "ok"},
      {primitive::Reshape{{6}}, {0}, 12, "ok"},
      {primitive::Slice{1, 1, {}}, {0}, 13, "ok"},
      {primitive::Slide{1, 2}, {0}, 14, "ok"},
      {primitive::Sqrt{}, {0}, 4, "ok"},
      {primitive::Stride{1, 2}, {0}, 13, "ok"},
      {primitive::Sub{}, {0, 1}, 4, "ok"},
      {primitive::Tile{0, 2}, {0}, 99, "ok"},
      {primitive::Where{}, {2, 0, 1}, 4, "ok"},
      {primitive::SymReshape{}, {0}, 4, "not yet implemented"},
      {primitive::SymTile{}, {0}, 4, "not yet implemented"},
      {primitive::SymSlice{}, {0}, 4, "not yet implemented"},
  };
  // Fails when an operator kind is added without a row here, before the loop compares positions
  // with kinds.
  ASSERT_EQ(cases.size(), npu_ir_aten::kPrimitiveOperatorKindCount);
  for (size_t k = 0; k < cases.size(); ++k) {
    const KindCase& c = cases[k];
    // Row k must hold kind k. Together with the size check, this shows that no kind is skipped or
    // listed twice. It asserts instead of expecting, since one misplaced row would put the rows
    // after it out of step too.
    ASSERT_EQ(static_cast<size_t>(c.op.kind()), k);
    EXPECT_EQ(primitive_outcome(c.op, c.inputs, c.output, map), c.expected) << fmt::format("{:?}", base::dbg(c.op));
  }
}

TEST(PrimitiveOps, InputCountsAndMissingTensors) {
  const TensorLikeMap map = fixture();
  // None of the expected texts starts with "panic: ", so each row also requires a returned error
  // and not a stop. The order of the checks is visible in `Add` with three inputs: with output 4
  // the count is reported, with output 99 the missing output is reported first.
  const struct {
    PrimitiveOperator op;
    std::vector<uint64_t> inputs;
    uint64_t output;
    std::string expected;
  } cases[] = {
      {primitive::Add{}, {0, 1, 0}, 4, "could not convert slice to array"},
      {primitive::Where{}, {2, 0}, 4, "could not convert slice to array"},
      {primitive::Stride{1, 2}, {0, 1}, 13, "inputs.len() (2) != 1 (1)"},
      {primitive::Slide{1, 2}, {}, 14, "inputs.len() (0) != 1 (1)"},
      // The output is looked up first, also by kinds whose kernels would not read it.
      {primitive::Reduce{{0}, ReduceOpKind::Add}, {0}, 99, "no tensor exists for 99"},
      {primitive::Add{}, {0, 1, 0}, 99, "no tensor exists for 99"},
      {primitive::Noop{}, {98}, 4, "no tensor exists for 98"},
      // Input counts and axes of a model that do not fit are the operator's errors.
      {primitive::GatherElements{0}, {0}, 4, "index out of bounds: the len is 1 but the index is 1"},
      {primitive::Permute{{2, 0}}, {0}, 4, "index out of bounds: the len is 2 but the index is 2"},
      {primitive::Permute{{0}}, {}, 4, "index out of bounds: the len is 0 but the index is 0"},
      {primitive::Slice{5, 0, {}}, {0}, 13, "index out of bounds: the len is 2 but the index is 5"},
      {primitive::Pad{7, 1, 0, {}}, {0}, 11, "index out of bounds: the len is 2 but the index is 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(primitive_outcome(c.op, c.inputs, c.output, map), c.expected) << fmt::format("{:?}", base::dbg(c.op));
  }
}

TEST(PrimitiveOps, PermuteAndTileShareTheInputsBuffer) {
  const TensorLikeMap map = fixture();
  const std::vector<TensorIndex> first{TensorIndex{0}};
  const TensorLike input = map.index(TensorIndex{0});
  const TensorLike permuted =
      calculate_primitive(PrimitiveOperator(primitive::Permute{{1, 0}}), first, TensorIndex{99}, map).value();
  // Equal data pointers prove that no elements were copied; comparing values would not tell a
  // shared buffer from a copy.
  EXPECT_EQ(permuted.buffer.as_slice().data(), input.buffer.as_slice().data());
  // Each axis prints as size:stride. The input is 2:3 then 3:1, and the permutation {1, 0} swaps
  // these descriptions while the stored data stays where it is.
  EXPECT_EQ(fmt::format("{}", permuted.shape), "offset: 0, [1_1=3:1, 0_1=2:3]");
  EXPECT_EQ(permuted.element_type, input.element_type);

  const auto tiled = [&](uint64_t axis) {
    return calculate_primitive(PrimitiveOperator(primitive::Tile{axis, 4}), first, TensorIndex{99}, map).value();
  };
  // The new axis has size 4 and stride 0, so its four positions all read the same six stored
  // elements: 24 logical values with no extra storage.
  EXPECT_EQ(fmt::format("{}", tiled(0).shape), "offset: 0, [Broadcast=4:0, 0_1=2:3, 1_1=3:1]");
  // An axis past the rank is accepted here, unlike in `Permute`: 7 on a rank 2 input puts the
  // broadcast axis last.
  EXPECT_EQ(fmt::format("{}", tiled(7).shape), "offset: 0, [0_1=2:3, 1_1=3:1, Broadcast=4:0]");
  EXPECT_EQ(tiled(7).buffer.as_slice().data(), input.buffer.as_slice().data());
  // Noop: the first input's record, whatever the output says.
  const TensorLike same =
      calculate_primitive(PrimitiveOperator(primitive::Noop{}), first, TensorIndex{12}, map).value();
  // Output 12 is declared as [6], so a result that took its shape from the output would differ
  // from the input's [2, 3].
  EXPECT_EQ(same.shape, input.shape);
  EXPECT_EQ(same.buffer.as_slice().data(), input.buffer.as_slice().data());
}

TEST(PrimitiveOps, ConcatSliceAndReshapeComputeThroughTheOperatorKinds) {
  const TensorLikeMap map = fixture();
  // Joining on the inner axis alternates between the inputs row by row: 1 2 3 from the first, 6 5
  // 4 from the second, then the second row of each. On axis 0, below, the whole first input comes
  // before the second.
  EXPECT_EQ(computed<float>(primitive::Concat{1}, {0, 1}, 11, map),
            (std::vector<float>{1, 2, 3, 6, 5, 4, 4, 5, 6, 3, 2, 1}));
  EXPECT_EQ(computed<float>(primitive::Concat{0}, {0, 1}, 9, map),
            (std::vector<float>{1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1}));
  for (const int64_t start : {1, -2}) {
    // Both starts select the same columns, since -2 on an axis of size 3 is 3 - 2 = 1. The size of
    // the slice comes from output 13, which has 2 columns.
    EXPECT_EQ(computed<float>(primitive::Slice{1, start, {}}, {0}, 13, map), (std::vector<float>{2, 3, 5, 6}));
  }
  // A start from the end counts the axis's own positions, not those of its tail alignment:
  // rows of 3 stored 4 apart, -1 is position 2 and -3 position 0.
  npu_ir_common::BufferShape rows;
  // Two rows with a tail of 3 aligned to 4 occupy 8 slots, and the fourth slot of each row is
  // padding. Counting -1 from the aligned length would give position 3, which is that padding.
  rows.in_slice_shape.inner = {{npu_ir_common::NoneTag{}, 2}};
  rows.tail_shape.inner = {{npu_ir_common::NoneTag{}, 3}};
  rows.tail_shape_alignment = 4;
  npu_ir_common::BufferShape column = rows;
  // Only the tail size changes, so the output keeps the alignment of 4 and its rows have padding
  // as well.
  column.tail_shape.inner[0].size = 1;
  const TensorLikeMap aligned = map_of(
      {tensor<float>(rows, K::Float32, {1, 2, 3, 0, 4, 5, 6, 0}), TensorLike(column, K::Float32)});
  for (const auto& [from_end, from_start] : {std::pair<int64_t, int64_t>{-1, 2}, {-3, 0}}) {
    // Each pair compares a start from the end with its equivalent from the front: 3 - 1 = 2 and 3
    // - 3 = 0. Comparing two runs avoids spelling out what the output's padding slots hold.
    EXPECT_EQ(computed<float>(primitive::Slice{1, from_end, {}}, {0}, 1, aligned),
              computed<float>(primitive::Slice{1, from_start, {}}, {0}, 1, aligned))
        << from_end;
  }
  // The loop above would also pass if both forms were wrong in the same way, so one value is
  // pinned: position 2 of row 0 holds 3.
  EXPECT_EQ(computed<float>(primitive::Slice{1, -1, {}}, {0}, 1, aligned)[0], 3);
  // Columns 3 and 1 join to 4 while the rows stay 2, which does not match output 9. The mismatch
  // must be reported before anything is written into that shape.
  EXPECT_EQ(primitive_outcome(primitive::Concat{1}, {0, 15}, 9, map),
            "the inputs join to sizes [2, 4], the output has [4, 3]");
  // An axis past the rank is refused, also one past a byte, which would otherwise name axis 0.
  for (const uint64_t axis : {2, 256, 257}) {
    // Output 9 is [4, 3], exactly what a join on axis 0 gives. An axis of 256 cut down to a byte
    // would become 0 and succeed quietly, while 257 would become axis 1; the message must show the
    // full number.
    EXPECT_EQ(primitive_outcome(primitive::Concat{axis}, {0, 1}, 9, map),
              fmt::format("concatenation axis {} is past the rank 2", axis));
  }
  // Between unstrided shapes the data is shared; a transposed input is laid out anew.
  const std::vector<TensorIndex> first{TensorIndex{0}};
  const TensorLike reshaped =
      calculate_primitive(PrimitiveOperator(primitive::Reshape{{6}}), first, TensorIndex{12}, map).value();
  // Six dense elements have the same order as [2, 3] and as [6], so only the description has to
  // change.
  EXPECT_EQ(reshaped.buffer.as_slice().data(), map.index(TensorIndex{0}).buffer.as_slice().data());
  // Size 3 with stride 1, then size 2 with stride 3: logical row i reads stored elements i and i +
  // 3. Flattening gives 1 4, 2 5, 3 6, which is not the stored order, so the input's buffer cannot
  // be reused.
  const TensorLikeMap transposed = map_of(
      {tensor<float>(strided({{3, 1}, {2, 3}}), K::Float32, {1, 2, 3, 4, 5, 6}), TensorLike(dims({6}), K::Float32)});
  EXPECT_EQ(computed<float>(primitive::Reshape{{6}}, {0}, 1, transposed), (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

// The 4-byte elements of a computed tensor, read through its own layout in row-major order.
std::vector<uint32_t> stored_elements(const TensorLike& t) {
  // Viewing the elements as `uint32_t` compares bits, so floats and 32-bit integers go through the
  // same code and even the sign of a zero counts. The element type is not checked; callers must
  // pass tensors with 4-byte elements.
  const auto view = t.view_unchecked<uint32_t>();
  // A tensor that cannot be viewed yields an empty list. The size assertion in the test below
  // keeps two such failures from comparing equal.
  if (!view) return {};
  // Copying through the view leaves padding, gaps and offsets behind, which lets results in
  // different layouts be compared element by element.
  const base::NdArray<uint32_t> copy = base::NdArray<uint32_t>::copy_of(*view);
  return {copy.elements().begin(), copy.elements().end()};
}

// Kinds whose kernels compute in a layout of their own (the input's, a padded or sliced copy's,
// dense rows of the kept axes) give an output laid out otherwise (an aligned tail, another axis
// order, gaps and an offset) the values at its own positions, in a buffer of its size; so does
// a slice of an input with an aligned tail into a dense output.
TEST(PrimitiveOps, OutputsLaidOutOtherwiseReceiveTheirValues) {
  // Both inputs hold these six values, and `aligned_input` adds a 99 after each row. A kernel that
  // read the padding would show it: the first row sums to 1.5 - 2.5 + 3 = 2, but to 101 with the
  // 99.
  const std::vector<float> values{1.5F, -2.5F, 3, 4.4F, 0.25F, 6};
  // Rows of 3 padded to 4, the padding not zero.
  const TensorLike aligned_input =
      tensor<float>(aligned_rows(2, 3, 4), K::Float32, {1.5F, -2.5F, 3, 99, 4.4F, 0.25F, 6, 99});
  // Three layouts of one logical shape: rows with an aligned tail, columns stored one after
  // another, and rows two slots further apart than needed, starting at offset 1. In the last one,
  // element (i, j) of a [2, 3] output sits at 1 + 5i + j, so slot 0 and the slots between the rows
  // belong to no element.
  const auto others = [](uint64_t rows, uint64_t columns) {
    const auto r = static_cast<int64_t>(rows);
    const auto c = static_cast<int64_t>(columns);
    return std::vector<npu_ir_common::Shape>{aligned_rows(rows, columns, 4), strided({{rows, 1}, {columns, r}}),
                                             strided({{rows, c + 2}, {columns, 1}}, 1)};
  };
  // The reduced axis stays in these outputs with size 1, which keeps each output two-dimensional
  // so that the layouts of `others` apply to it. The kinds are all 4 bytes wide, as
  // `stored_elements` requires.
  const struct {
    PrimitiveOperator op;
    uint64_t rows, columns;  // of the output
    K kind;
  } cases[] = {
      {primitive::FpToFxp{}, 2, 3, K::RawInt32},
      {primitive::NegExp{}, 2, 3, K::Float32},
      {primitive::Pad{1, 1, 2, {}}, 2, 6, K::Float32},
      {primitive::Reduce{{1}, ReduceOpKind::Add}, 2, 1, K::Float32},
      {primitive::Reduce{{0}, ReduceOpKind::Max}, 1, 3, K::Float32},
      {primitive::Slice{1, 1, {}}, 2, 2, K::Float32},
  };
  const std::vector<TensorIndex> first{TensorIndex{0}};
  for (const auto& c : cases) {
    // Returns the whole tensor, unlike the function template of the same name that it hides,
    // because the layout is needed to read the values back. The map holds just the input at 0 and
    // the output at 1.
    const auto computed = [&](const TensorLike& input, const npu_ir_common::Shape& shape) {
      const TensorLikeMap map = map_of({input, TensorLike(shape, c.kind)});
      return calculate_primitive(c.op, first, TensorIndex{1}, map).value();
    };
    const TensorLike dense_input = tensor<float>(dims({2, 3}), K::Float32, values);
    // The reference is the same operator run from a dense input into a dense output. The test thus
    // checks that layouts agree with each other, not that the numbers themselves are right.
    const std::vector<uint32_t> expected = stored_elements(computed(dense_input, dims({c.rows, c.columns})));
    ASSERT_EQ(expected.size(), c.rows * c.columns);
    // Seven runs per case: the aligned input into a dense output, then both inputs into each of
    // the three other layouts. The pointers refer to tensors that outlive the loop over `runs`.
    std::vector<std::pair<const TensorLike*, npu_ir_common::Shape>> runs{{&aligned_input, dims({c.rows, c.columns})}};
    for (const npu_ir_common::Shape& shape : others(c.rows, c.columns)) {
      runs.emplace_back(&dense_input, shape);
      runs.emplace_back(&aligned_input, shape);
    }
    for (const auto& [input, shape] : runs) {
      const TensorLike result = computed(*input, shape);
      EXPECT_EQ(stored_elements(result), expected)
          << fmt::format("{:?} into {:?} from {:?}", base::dbg(c.op), base::dbg(shape), base::dbg(input->shape));
      // The buffer must cover the output's full layout, padding and gaps included, and not only
      // the elements that were computed.
      EXPECT_EQ(result.buffer.len(), result.size_in_bytes().value()) << fmt::format("{:?}", base::dbg(shape));
    }
  }
}

// --- reduction -----------------------------------------------------------------------------

TEST(PrimitiveReduce, FoldsInRowMajorOrderWithTheTypesArithmetic) {
  const TensorLike m = tensor<float>(dims({2, 3}), K::Float32, {1, 2, 3, 4, 5, 6});
  const auto reduce = [](const TensorLike& t, std::vector<uint64_t> axes, ReduceOpKind op) {
    return calculate_reduce(t, axes, op).value();
  };
  EXPECT_EQ(values_of<float>(reduce(m, {1}, ReduceOpKind::Add)), (std::vector<float>{6, 15}));
  EXPECT_EQ(values_of<float>(reduce(m, {0}, ReduceOpKind::Max)), (std::vector<float>{4, 5, 6}));
  // Axes may come in any order, repeat, or lie past the rank: 1 and 0 reduce everything, the
  // second 1 and the 7 change nothing, and the product 1 * 2 * ... * 6 is 720.
  EXPECT_EQ(values_of<float>(reduce(m, {1, 0, 7, 1}, ReduceOpKind::Mul)), (std::vector<float>{720}));
  // With no axes to reduce, each element is a fold of its own and comes back unchanged.
  EXPECT_EQ(values_of<float>(reduce(m, {}, ReduceOpKind::Min)), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  // An empty reduced axis leaves the finite extremes, not infinities.
  const TensorLike empty = tensor<float>(dims({0, 3}), K::Float32, std::vector<float>{});
  const std::vector<float> lowest = values_of<float>(reduce(empty, {0}, ReduceOpKind::Max));
  ASSERT_EQ(lowest.size(), 3U);
  // The bit pattern is that of the lowest finite float. Negative infinity would be 0xFF800000, one
  // step further.
  EXPECT_EQ(std::bit_cast<uint32_t>(lowest[0]), 0xFF7FFFFFU);
  EXPECT_EQ(lowest[2], -3.40282347e38F);
  const TensorLike empty_u8 = tensor<uint8_t>(dims({0, 2}), K::RawUint8, std::vector<uint8_t>{});
  EXPECT_EQ(values_of<uint8_t>(reduce(empty_u8, {0}, ReduceOpKind::Min)), (std::vector<uint8_t>{255, 255}));

  // Extrema: a NaN or an equal later element replaces the value so far.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The result depends on the order of the elements: a 1 after a NaN replaces it, while a NaN
  // after a 1 wins. Folding in another order would change which value survives.
  EXPECT_EQ(values_of<float>(reduce(tensor<float>(dims({2}), K::Float32, {nan, 1}), {0}, ReduceOpKind::Max)),
            (std::vector<float>{1}));
  EXPECT_TRUE(
      std::isnan(values_of<float>(reduce(tensor<float>(dims({2}), K::Float32, {1, nan}), {0}, ReduceOpKind::Min))[0]));
  // The two zeros compare equal, so the later one is kept. Only the sign bit can show this, as
  // -0.0 == 0.0 holds.
  EXPECT_TRUE(std::signbit(
      values_of<float>(reduce(tensor<float>(dims({2}), K::Float32, {0.0F, -0.0F}), {0}, ReduceOpKind::Max))[0]));

  // Integers wrap; quantized kinds reduce their stored codes.
  const ElementType int8 = ElementType::int8_with_zero_point_and_scale(5, 0.25).value();
  // 100 + 100 = 200 wraps to 200 - 256 = -56. The zero point of 5 and the scale play no part in
  // the sum.
  EXPECT_EQ(values_of<int8_t>(reduce(tensor<int8_t>(dims({2}), int8, {100, 100}), {0}, ReduceOpKind::Add)),
            (std::vector<int8_t>{-56}));
  // 16 * 16 = 256 is one past the largest 8-bit value and wraps to 0.
  EXPECT_EQ(values_of<uint8_t>(reduce(tensor<uint8_t>(dims({2}), K::RawUint8, {16, 16}), {0}, ReduceOpKind::Mul)),
            (std::vector<uint8_t>{0}));
  EXPECT_EQ(values_of<int64_t>(reduce(tensor<int64_t>(dims({2}), K::RawInt64, {std::numeric_limits<int64_t>::max(), 1}),
                                      {0}, ReduceOpKind::Add)),
            (std::vector<int64_t>{std::numeric_limits<int64_t>::min()}));
  // bf16 rounds back after every step: 1 + 2^-8 ties to 1.
  EXPECT_EQ(
      values_of<uint16_t>(reduce(tensor<uint16_t>(dims({2}), K::Bfloat16, {0x3F80, 0x3B80}), {0}, ReduceOpKind::Add)),
      (std::vector<uint16_t>{0x3F80}));
}

// Each output value is one left fold in row-major order of its elements, whether the walk goes
// per output (innermost axis reduced, shared among threads) or through the input in order.
TEST(PrimitiveReduce, LeftFoldPerOutputOnAnyThreadCount) {
  const size_t a = 8, b = 300, c = 64;
  std::vector<float> data(a * b * c);
  // Fractions of 7 are rounded in binary, so the sums depend on the order of the additions. Whole
  // numbers of this size would add up exactly and hide a changed order.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>((i * 7919) % 2001) / 7.0F - 100.0F;
  const TensorLike input = tensor<float>(dims({a, b, c}), K::Float32, data);
  std::vector<float> expected(b);
  for (size_t j = 0; j < b; ++j) {
    // Element (0, j, 0) seeds the fold, which is why the inner loop starts at 1 for i = 0 and at 0
    // afterwards. Starting at 0 both times would count that element twice.
    float acc = data[j * c];
    for (size_t i = 0; i < a; ++i) {
      for (size_t k = (i == 0 ? 1 : 0); k < c; ++k) acc = data[(i * b + j) * c + k] + acc;
    }
    expected[j] = acc;
  }
  // Axes 2 and 0 are reduced and the middle one is kept, so each of the 300 outputs gathers 8
  // separate runs of 64 elements.
  const std::vector<uint64_t> outer_and_inner{2, 0};
  const std::vector<float> many = values_of<float>(calculate_reduce(input, outer_and_inner, ReduceOpKind::Add).value());
  // The comparison is exact, with no tolerance. Adding partial sums from several threads would
  // group the additions differently and could fail here.
  EXPECT_EQ(many, expected);
  // Columns of a wide matrix, reduced block by block.
  const size_t rows = 8, columns = 20000;
  std::vector<float> wide(rows * columns);
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<float>((i * 104729) % 3001) / 3.0F - 500.0F;
  const TensorLike matrix = tensor<float>(dims({rows, columns}), K::Float32, wide);
  // Row 0 seeds the sums and the later rows are added in order. Each column sees the same sequence
  // of additions as if it were folded alone.
  std::vector<float> column_sums(wide.begin(), wide.begin() + columns);
  for (size_t r = 1; r < rows; ++r) {
    for (size_t j = 0; j < columns; ++j) column_sums[j] = wide[r * columns + j] + column_sums[j];
  }
  const std::vector<uint64_t> first_axis{0};
  const std::vector<float> blocks = values_of<float>(calculate_reduce(matrix, first_axis, ReduceOpKind::Add).value());
  EXPECT_EQ(blocks, column_sums);

  // An arena of one slot confines the same reductions to the calling thread. Exact agreement with
  // the results above means that splitting the work does not affect a single bit.
  tbb::task_arena(1).execute([&] {
    EXPECT_EQ(values_of<float>(calculate_reduce(input, outer_and_inner, ReduceOpKind::Add).value()), many);
    EXPECT_EQ(values_of<float>(calculate_reduce(matrix, first_axis, ReduceOpKind::Add).value()), blocks);
  });
}

// The operator and the element type come from a model: those without a fold are its error.
TEST(PrimitiveReduce, RefusedOperatorsAndTypesAreErrors) {
  // Takes the error without checking for one, so it suits only reductions that are refused.
  const auto refusal = [](const TensorLike& input, ReduceOpKind op) {
    return calculate_reduce(input, std::vector<uint64_t>{0}, op).error().message();
  };
  const TensorLike empty = tensor<float>(dims({0}), K::Float32, std::vector<float>{});
  EXPECT_EQ(refusal(empty, ReduceOpKind::Sub), "No identity value for operator Sub");
  EXPECT_EQ(refusal(empty, ReduceOpKind::Div), "No identity value for operator Div");
  EXPECT_EQ(refusal(tensor<uint8_t>(dims({1}), K::Bool, {1}), ReduceOpKind::Add),
            "not implemented: Performed reduce on type Bool");
  // Although the text speaks of unreachable code, it must arrive as a returned error: a model can
  // name this type.
  EXPECT_EQ(refusal(tensor<uint8_t>(dims({1}), K::RawInt5, {1}), ReduceOpKind::Add),
            "internal error: entered unreachable code");
}

// --- requantization ------------------------------------------------------------------------

TEST(Requantize, ClipsIntoTheRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const TensorLike f = tensor<float>(dims({4}), K::Float32, {-1, 3, 7.5F, nan});
  // The same tensor is passed twice, so the element type does not change and only the clipping
  // shows: -1 rises to 0, 3 stays, and 7.5 drops to 6.
  const std::vector<float> clipped = values_of<float>(requantize(f, f, 0.0, 6.0).value());
  EXPECT_EQ(std::vector<float>(clipped.begin(), clipped.begin() + 3), (std::vector<float>{0, 3, 6}));
  // A NaN passes through the clipping. It is checked apart from the other three because NaN never
  // equals itself, so comparing whole vectors would fail.
  EXPECT_TRUE(std::isnan(clipped[3]));

  const TensorLike raw = tensor<int8_t>(dims({3}), K::RawInt8, {-9, 4, 9});
  EXPECT_EQ(values_of<int8_t>(requantize(raw, raw, -5.0, 5.0).value()), (std::vector<int8_t>{-5, 4, 5}));
  const TensorLike q =
      tensor<int8_t>(dims({3}), ElementType::int8_with_zero_point_and_scale(3, 0.1).value(), {-128, 3, 127});
  const double inf = std::numeric_limits<double>::infinity();
  // With equal types and no finite bounds the stored codes must come back unchanged, including
  // both ends of the 8-bit range, even though a scale of 0.1 has no exact binary form.
  EXPECT_EQ(values_of<int8_t>(requantize(q, q, -inf, inf).value()), (std::vector<int8_t>{-128, 3, 127}));
  // The extremes of `int32_t` reveal a detour through 32-bit floats, where 2147483647 rounds to
  // 2147483648. The minimum is written as a subtraction because 2147483648 does not fit an `int`
  // literal.
  const base::NdArray<int32_t> wide =
      base::NdArray<int32_t>::from_elements({2}, std::vector<int32_t>{-2147483647 - 1, 2147483647}).value();
  EXPECT_EQ(values_of<int32_t>(requantize_array(wide.view(), K::RawInt32, K::RawInt32, -inf, inf)),
            (std::vector<int32_t>{-2147483647 - 1, 2147483647}));

  // A range or a zero point from a model is the operator's error, not a stop.
  const double bad_ranges[][2] = {{6.0, 0.0}, {std::nan(""), 1.0}, {0.0, std::nan("")}};
  // Float and integer tensors are both tried against each range. The NaN ranges fail the same
  // check as the reversed one because comparisons with NaN are false.
  for (const TensorLike* t : {&f, &raw}) {
    for (const auto& [min, max] : bad_ranges) {
      EXPECT_EQ(requantize(*t, *t, min, max).error().message(), "assertion failed: min <= max") << min << " " << max;
    }
  }
  // Both ends of the type's range are 0.5, so the range has no width from which to derive a zero
  // point. The clipping range is valid, which leaves the element type as the cause of the error.
  const TensorLike flat = tensor<int8_t>(dims({1}), ElementType(K::Int8, {{{0.5, 0.5}}, {}}), {0});
  EXPECT_EQ(requantize(flat, flat, -inf, inf).error().message(), "zero point is infinite when max == min != 0");
}

TEST(Requantize, ANegativeOutputScaleInvertsTheQuantizedBoundsAndStopsAtTheFirstElement) {
  // Scale -0.5 quantizes the range [-1, 1] to the bounds 2 and -2.
  const ElementType negative = ElementType::int8_with_zero_point_and_scale(0, -0.5).value();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<int8_t> values;
    double min, max;
    std::string expected;  // the values, or the stop's message
  };
  // The real range -1 to 1 is in order; it is the quantized pair, -1 / -0.5 = 2 and 1 / -0.5 = -2,
  // that is reversed. That check runs only when an element is processed, so the empty tensor
  // returns normally.
  const std::vector<Case> cases = {
      {{-100, 0, 100}, -1.0, 1.0, "assertion failed: min <= max"},
      {{}, -1.0, 1.0, "[]"},
      // Infinite bounds quantize to the type's limits whatever the scale's sign.
      {{-100, 0, 100}, -inf, inf, "[-100, 0, 100]"},
  };
  for (const Case& c : cases) {
    const TensorLike q = tensor<int8_t>(dims({c.values.size()}), negative, c.values);
    std::string outcome;
    const std::string stop = base::testing::panic_message(
        [&] { outcome = fmt::format("{}", values_of<int8_t>(requantize(q, q, c.min, c.max).value())); });
    // A finished run never leaves `outcome` empty, as even no values print as "[]". An empty
    // `outcome` therefore means the calculation stopped, and `stop` holds its message.
    EXPECT_EQ(outcome.empty() ? stop : outcome, c.expected) << c.min << " " << c.max;
  }
}

}  // namespace
}  // namespace npu_executor_common
