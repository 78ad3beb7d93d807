// LowLevelTranspose2 (broadcasts, windows, the axis order, placement with zeros, the record's
// limits, random transposes against a reference) and RepeatedContraction's left fold.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tests/dispatch_outcome.h"
#include "npu-executor-common/tests/executor_test_support.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using Windows = npu_ir::field::AxisRanges;
namespace ir_op = npu_ir::op;

// In-slice axes then one tail axis, no alignment.
BufferShape slices(std::vector<TaggedAxis> in_slice, TaggedAxis tail) {
  // The initializer is positional: three empty parts, the in-slice axes, the tail, then an
  // alignment of 0. In messages the layout prints as [] | [] | [] | [a=2] | [b=3](0).
  return BufferShape{{}, {}, {}, TaggedShape{std::move(in_slice)}, TaggedShape{{std::move(tail)}}, 0};
}

// Always reads tensor 0 and writes tensor 1, the indices that pair() fills. A window is a start
// and a size: the input window cuts the data, and the output window says where the data lands in a
// larger axis.
ir_op::LowLevelTranspose2 transpose(Windows input_slice = {}, Windows output_slice = {},
                                    std::vector<AxisTag> broadcast = {}) {
  return {TensorIndex{0}, TensorIndex{1}, std::move(input_slice), std::move(output_slice), std::move(broadcast)};
}

// Tensor 0 carries the values. Tensor 1 is only a record whose shape tells the transpose which
// axis order and sizes to produce.
TensorLikeMap pair(BufferShape input, std::vector<float> values, BufferShape output) {
  return map_of({tensor<float>(std::move(input), ElementKind::Float32, std::move(values)),
                 TensorLike(std::move(output), ElementKind::Float32)});
}

TEST(LowLevelTranspose2, ReordersCutsAndPlacesByTag) {
  // The input rows are 1 2 3 and 4 5 6. With b outermost the columns are read one after another: 1
  // 4, 2 5, 3 6.
  const BufferShape ab = slices({{label_tag("a"), 2}}, {label_tag("b"), 3});
  const BufferShape ba = slices({{label_tag("b"), 3}}, {label_tag("a"), 2});
  EXPECT_EQ(values_of<float>(calculate_inner(transpose(), pair(ab, counted(6), ba)).value()),
            (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // Columns 1..2 of b, placed at a's full extent: a window over a whole axis adds nothing.
  const BufferShape ba2 = slices({{label_tag("b"), 2}}, {label_tag("a"), 2});
  // The window {1, 2} starts at 1 and keeps two positions, leaving rows 2 3 and 5 6, which
  // transpose to 2 5 and 3 6.
  EXPECT_EQ(values_of<float>(calculate_inner(transpose({{label_tag("b"), {1, 2}}}, {{label_tag("a"), {0, 2}}}),
                                             pair(ab, counted(6), ba2))
                                 .value()),
            (std::vector<float>{2, 5, 3, 6}));
  // A broadcast axis in the output window is repeated to the window's size, zeros around it.
  const BufferShape one_a = slices({{label_tag("a"), 1}}, {label_tag("b"), 3});
  const BufferShape ba4 = slices({{label_tag("b"), 3}}, {label_tag("a"), 4});
  // The value for b = 0 is 1. It is repeated twice and placed at positions 1 and 2 of the four
  // along a, giving 0 1 1 0.
  EXPECT_EQ(values_of<float>(calculate_inner(transpose({}, {{label_tag("a"), {1, 2}}}, {label_tag("a")}),
                                             pair(one_a, counted(3), ba4))
                                 .value()),
            (std::vector<float>{0, 1, 1, 0, 0, 2, 2, 0, 0, 3, 3, 0}));
  // Without a window the broadcast fills the output's axis.
  EXPECT_EQ(
      values_of<float>(calculate_inner(transpose({}, {}, {label_tag("a")}), pair(one_a, counted(3), ba4)).value()),
      (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}));
}

TEST(LowLevelTranspose2, RefusesRecordsAndLayoutsThatDoNotFit) {
  const BufferShape ab = slices({{label_tag("a"), 2}}, {label_tag("b"), 3});
  const BufferShape ba = slices({{label_tag("b"), 3}}, {label_tag("a"), 2});
  const TensorLikeMap map = pair(ab, counted(6), ba);
  // Each record breaks one rule against the same 2 by 3 map. The window 2..+2 ends at 4, past the
  // 3 positions of b. A size of 4 exceeds the whole axis and gets a different message. In the
  // fourth case the input cut leaves one position of a where the output window holds two.
  const struct {
    ir_op::LowLevelTranspose2 op;
    std::string message;
  } cases[] = {
      {transpose({{label_tag("b"), {2, 2}}}), "the input window 2..+2 of axis b leaves its 3 positions"},
      {transpose({{label_tag("b"), {0, 4}}}), "sliced size must be smaller or equal to original size"},
      {transpose({}, {{label_tag("a"), {1, 2}}}), "the output window 1..+2 of axis a leaves its 2 positions"},
      {transpose({{label_tag("a"), {0, 1}}}, {{label_tag("a"), {0, 2}}}),
       "the output window of axis a holds 2 positions, the data 1"},
      {transpose({{label_tag("c"), {0, 1}}}),
       "the input_slice axis c is not an axis of [] | [] | [] | [a=2] | [b=3](0)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.op, map), c.message);
  // An axis of size 0 has no position to repeat, so the broadcast is refused rather than filled
  // with zeros.
  const BufferShape empty_a = slices({{label_tag("a"), 0}}, {label_tag("b"), 3});
  EXPECT_EQ(outcome(transpose({}, {}, {label_tag("a")}), pair(empty_a, {}, ba)),
            "sliced size must be smaller or equal to original size");
  // The cut comes before the window is measured against the broadcast data.
  const BufferShape ba4 = slices({{label_tag("b"), 3}}, {label_tag("a"), 4});
  // The output window 1..+2 fits the four positions of a, so the empty input axis is the only
  // thing wrong here.
  EXPECT_EQ(outcome(transpose({}, {{label_tag("a"), {1, 2}}}, {label_tag("a")}), pair(empty_a, {}, ba4)),
            "sliced size must be smaller or equal to original size");
  // Other tag sets fail at the axis order, an output window on a tag the input lacks too.
  const BufferShape bc = slices({{label_tag("b"), 3}}, {label_tag("c"), 2});
  EXPECT_EQ(outcome(transpose(), pair(ab, counted(6), bc)), "incompatible sequences");
  EXPECT_EQ(outcome(transpose({}, {{label_tag("c"), {0, 2}}}), pair(ab, counted(6), bc)), "incompatible sequences");
}

// Random orders of three axes against an index-by-index transpose, bit for bit.
TEST(LowLevelTranspose2, RandomTransposesMatchTheReference) {
  // With a fixed seed the rounds repeat exactly, and the round number streamed at the end
  // identifies the failing case.
  std::mt19937 random(58);
  const char* names[] = {"x", "y", "z"};
  for (int round = 0; round < 6; ++round) {
    // Sizes start at 1, so no axis is empty, but axes of a single position do occur.
    std::vector<uint64_t> sizes = {1 + random() % 4, 1 + random() % 4, 1 + random() % 5};
    std::vector<uint64_t> order = {0, 1, 2};
    std::shuffle(order.begin(), order.end(), random);
    // Random words can be NaN patterns when read as floats. Keeping and comparing them as integers
    // makes the check exact, since a NaN is unequal even to itself.
    std::vector<uint32_t> bits(sizes[0] * sizes[1] * sizes[2]);
    for (uint32_t& word : bits) word = static_cast<uint32_t>(random());
    const BufferShape input =
        slices({{label_tag(names[0]), sizes[0]}, {label_tag(names[1]), sizes[1]}}, {label_tag(names[2]), sizes[2]});
    // Output axis i is input axis order[i], with its tag and size moved together. The transpose
    // itself receives no order and has to find it from the tags.
    const BufferShape output =
        slices({{label_tag(names[order[0]]), sizes[order[0]]}, {label_tag(names[order[1]]), sizes[order[1]]}},
               {label_tag(names[order[2]]), sizes[order[2]]});
    const TensorLikeMap map =
        map_of({tensor<uint32_t>(input, ElementKind::Float32, bits), TensorLike(output, ElementKind::Float32)});
    std::vector<uint32_t> expected;
    std::vector<uint64_t> at(3);
    // The loops run in output order, while `at` is indexed by input axis, so the innermost line
    // can compute the row-major input position. With sizes 2, 3, 4 and order {2, 0, 1}, the second
    // value has at = {0, 1, 0} and is bits[(0 * 3 + 1) * 4 + 0], word 4.
    for (at[order[0]] = 0; at[order[0]] < sizes[order[0]]; ++at[order[0]]) {
      for (at[order[1]] = 0; at[order[1]] < sizes[order[1]]; ++at[order[1]]) {
        for (at[order[2]] = 0; at[order[2]] < sizes[order[2]]; ++at[order[2]]) {
          expected.push_back(bits[(at[0] * sizes[1] + at[1]) * sizes[2] + at[2]]);
        }
      }
    }
    EXPECT_EQ(values_of<uint32_t>(calculate_inner(transpose(), map).value()), expected) << round;
  }
}

// inner(a, b) = a + (b + b): the fold's order shows in the result.
ir_op::RepeatedContraction fold(std::vector<TensorIndex> inputs, npu_ir::Graph inner) {
  // The output is index 9, which the maps in the test below do not contain. The result is read
  // from the returned buffer instead.
  return {std::move(inputs), TensorIndex{9}, std::move(inner)};
}

npu_ir::Graph doubled_sum() {
  // Tensors 10 and 11 are the two arguments and 13 is the result. Tensor 12 holds 11 doubled, and
  // its addition is listed before the one that reads it.
  return graph({{10, f32({1})}, {11, f32({1})}, {12, f32({1})}, {13, f32({1})}}, {10, 11}, {13},
               {add(11, 11, 12), add(10, 12, 13)});
}

TEST(RepeatedContraction, FoldsTheInputsFromTheLeft) {
  const TensorLikeMap map = map_of({f32({1}, {1}), f32({1}, {10}), f32({1}, {100})});
  // The running result is the first argument: 1 + 2 * 10 = 21, then 21 + 2 * 100 = 221. Folding
  // from the right would give 10 + 200 = 210, then 1 + 420 = 421.
  EXPECT_EQ(values_of<float>(calculate_inner(fold(indices({0, 1, 2}), doubled_sum()), map).value()),
            std::vector<float>{221});
  // One input is shared as it is; the graph does not run.
  const auto one = calculate_inner(fold(indices({1}), graph({}, {}, {}, {})), map).value();
  // Equal pointers show that no bytes were copied. The graph passed has no inputs at all, so a
  // single input must return before the graph's input and output counts are checked.
  EXPECT_EQ(one.as_slice().data(), map.get(TensorIndex{1}).value()->buffer.as_slice().data());

  EXPECT_EQ(outcome(fold({}, doubled_sum()), map), "RepeatedContraction without inputs");
  const char* narrow =
      "the inner graph of a RepeatedContraction has 1 inputs and 1 outputs; it needs two inputs and an "
      "output";
  // This graph is valid in itself but takes one input, while the fold has to pass in both the
  // running result and the next tensor.
  EXPECT_EQ(outcome(fold(indices({0, 1}), graph({{10, f32({1})}, {11, f32({1})}}, {10}, {11}, {noop(10, 11)})), map),
            narrow);
  // Two inputs without an output are refused too, as there would be nothing to carry into the next
  // step.
  EXPECT_EQ(outcome(fold(indices({0, 1}), graph({{10, f32({1})}, {11, f32({1})}}, {10, 11}, {}, {})), map),
            "the inner graph of a RepeatedContraction has 2 inputs and 0 outputs; it needs two inputs and an output");
  // The graph is the working one from above, so the only fault is the missing tensor 5, reported
  // in the same words as other map lookups.
  EXPECT_EQ(outcome(fold(indices({0, 5}), doubled_sum()), map), "no tensor exists for 5");
}

}  // namespace
}  // namespace npu_executor_common
