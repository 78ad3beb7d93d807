// The layout operations of the dispatch: slices of random tensors against an index-by-index
// reference and the bounds they refuse, the split, bridge and per-cluster cuts, and reshapes
// that share, re-lay or re-size the data.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tests/dispatch_outcome.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using K = npu_ir_common::ElementKind;
namespace ir_op = npu_ir::op;

// The operation carries no sizes. The extent of the window comes from the shape of tensor 1, so a
// test sets the sizes through the output it puts in the map, and the two lists here give only
// where and how to read.
ir_op::Slice slice(std::vector<uint64_t> offset, std::vector<int64_t> steps) {
  return {TensorIndex{0}, TensorIndex{1}, std::move(offset), std::move(steps)};
}

// Random [5, 6, 7] inputs, dense or transposed in memory, cut with random offsets and steps of
// both signs: output position p reads the input at offset + p * step on every axis.
TEST(Slice, RandomWindowsEqualTheReference) {
  // The fixed seed makes a failing trial come back on the next run with the same library. The
  // distributions, unlike the engine, may draw other numbers under another standard library, which
  // is why the check prints the offset, steps and sizes of the trial.
  std::mt19937 random(31);
  const std::vector<uint64_t> lengths = {5, 6, 7};
  std::vector<float> logical(5 * 6 * 7);
  for (float& value : logical) value = std::uniform_real_distribution<float>(-1, 1)(random);
  // Stored as [7][6][5].
  std::vector<float> transposed(logical.size());
  // Element (1, 2, 3) is logical[(1 * 6 + 2) * 7 + 3] = logical[59] and goes to transposed[(3 * 6
  // + 2) * 5 + 1] = transposed[101]. That is 1 * 1 + 2 * 5 + 3 * 30, the strides the second input
  // declares below.
  for (uint64_t i = 0; i < 5; ++i)
    for (uint64_t j = 0; j < 6; ++j)
      for (uint64_t l = 0; l < 7; ++l) transposed[(l * 6 + j) * 5 + i] = logical[(i * 6 + j) * 7 + l];
  // Both tensors hold the same logical values, so one expected list serves for both, and a
  // difference between them points at the handling of the input's strides.
  const std::vector<TensorLike> inputs = {tensor<float>(dims(lengths), K::Float32, logical),
                                          tensor<float>(strided({{5, 1}, {6, 5}, {7, 30}}), K::Float32, transposed)};
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<uint64_t> offset, sizes;
    std::vector<int64_t> steps;
    for (const uint64_t length : lengths) {
      // The magnitude is 1 to 3 and the sign is negative in about three draws of ten. Step 0
      // cannot come up, which the division below relies on.
      const auto step = static_cast<int64_t>(std::uniform_int_distribution<int>(1, 3)(random)) *
                        (std::bernoulli_distribution(0.3)(random) ? -1 : 1);
      const uint64_t start = std::uniform_int_distribution<uint64_t>(0, length - 1)(random);
      // The number of further steps that stay inside the axis. On an axis of 7, start 1 with step
      // 2 gives (7 - 1 - 1) / 2 = 2, reading 1, 3, 5; start 5 with step -2 gives 5 / 2 = 2,
      // reading 5, 3, 1.
      const uint64_t room =
          step > 0 ? (length - 1 - start) / static_cast<uint64_t>(step) : start / static_cast<uint64_t>(-step);
      offset.push_back(start);
      steps.push_back(step);
      // With `room` further steps the window has at most room + 1 positions, so the drawn bounds
      // are valid by construction. Size 0 is drawn too; the expected list is then empty, whatever
      // the other axes have.
      sizes.push_back(std::uniform_int_distribution<uint64_t>(0, room + 1)(random));
    }
    std::vector<float> expected;
    // The output shape is dense, so its buffer is in row-major order and the reference can be
    // appended in the order of these loops.
    for (uint64_t a = 0; a < sizes[0]; ++a)
      for (uint64_t b = 0; b < sizes[1]; ++b)
        for (uint64_t c = 0; c < sizes[2]; ++c) {
          // The sum is taken in signed numbers so that a negative step moves backwards. The cast
          // back to unsigned loses nothing, because p stays below the drawn size and the position
          // therefore stays within the axis.
          const auto at = [&](size_t axis, uint64_t p) {
            return static_cast<uint64_t>(static_cast<int64_t>(offset[axis]) + static_cast<int64_t>(p) * steps[axis]);
          };
          expected.push_back(logical[(at(0, a) * 6 + at(1, b)) * 7 + at(2, c)]);
        }
    for (const TensorLike& input : inputs) {
      // The output entry gives just a shape and an element type. The result is the buffer that
      // calculate_inner returns, so the same offset and steps can be run again on the other input.
      const TensorLikeMap map = map_of({input, TensorLike(dims(sizes), K::Float32)});
      EXPECT_EQ(values_of<float>(calculate_inner(slice(offset, steps), map).value()), expected)
          << fmt::format("offset {} steps {} sizes {}", offset, steps, sizes);
    }
  }
}

// Two axes of 4 and 3 positions are cut with windows at and just past their ends. An outcome of
// "ok" stands for a slice that succeeds, and any other text is the error's own message.
TEST(Slice, BoundsOutsideTheInputAreErrors) {
  // The values are all alike because the cases compare the outcome alone. From position 2, two
  // positions reach 3 and fit; from 3 they reach 4 and do not; from 1 by step -2 the second would
  // be -1.
  const TensorLike input = tensor<float>(dims({4, 3}), K::Float32, std::vector<float>(12, 1));
  const struct {
    std::vector<uint64_t> out;
    std::vector<uint64_t> offset;
    std::vector<int64_t> steps;
    std::string expected;
  } cases[] = {
      {{2, 3}, {2, 0}, {1, 1}, "ok"},
      {{0, 3}, {9, 0}, {1, 1}, "ok"},  // an empty axis reads nothing
      {{2, 3}, {3, 0}, {1, 1}, "slice of axis 0 from 3 by step 1 for 2 positions leaves its 4 positions"},
      {{1, 3}, {4, 0}, {1, 1}, "slice of axis 0 from 4 by step 1 for 1 positions leaves its 4 positions"},
      {{2, 3}, {1, 0}, {-2, 1}, "slice of axis 0 from 1 by step -2 for 2 positions leaves its 4 positions"},
      {{2, 2}, {0, 0}, {2, 0}, "slice of axis 1 by step 0"},
      {{2, 2},
       {0, 0},
       {2, std::numeric_limits<int64_t>::max()},
       "slice of axis 1 from 0 by step 9223372036854775807 for 2 positions leaves its 3 positions"},
      // Backwards, three positions 2^63 apart reach past 64 bits.
      {{3, 3},
       {3, 0},
       {std::numeric_limits<int64_t>::min(), 1},
       "slice of axis 0 from 3 by step -9223372036854775808 for 3 positions leaves its 4 positions"},
      {{5, 3}, {0, 0}, {1, 1}, "sliced size must be smaller or equal to original size"},
      {{1, 1, 1}, {0, 0, 0}, {1, 1, 1}, "a slice of 3 axes on a tensor of 2 axes"},
      // Axes past the shortest list keep the input's sizes, which are not the output's.
      {{2, 2}, {0}, {1}, "the slice has sizes [2, 3], the output [2, 2]"},
  };
  // The output shape of the case decides how many positions are read, so `out` matters to the
  // bounds as much as the offset and steps do. An output of 5 rows is refused for its size, before
  // any position is judged.
  for (const auto& c : cases) {
    const TensorLikeMap map = map_of({input, TensorLike(dims(c.out), K::Float32)});
    EXPECT_EQ(outcome(slice(c.offset, c.steps), map), c.expected) << c.expected;
  }
  // Entry 256 would name axis 0: a slice of 257 axes is refused, rather than cutting axis 0
  // with the entry of axis 256.
  std::vector<uint64_t> wide_input(257, 1), wide_output(257, 1);
  // All other axes have size 1, so the tensor has 257 axes and yet only 4 elements. The number 256
  // does not fit in a byte, and cut to eight bits it would become 0.
  wide_input[256] = 4;
  wide_output[256] = 2;
  const TensorLikeMap many_axes = map_of({tensor<float>(dims(wide_input), K::Float32, {0, 1, 2, 3}),
                                          TensorLike(dims(wide_output), K::Float32)});
  // Both lists have 257 entries, so the slice really covers axis 256. A shorter list would leave
  // the last axes uncut, as the [2, 2] case above shows.
  EXPECT_EQ(outcome(slice(std::vector<uint64_t>(257, 0), std::vector<int64_t>(257, 1)), many_axes),
            "cannot slice 257 axes: an axis number is one byte");
  // The output is looked up first.
  EXPECT_EQ(outcome(ir_op::Slice{TensorIndex{7}, TensorIndex{8}, {}, {}}, map_of({input})), "no tensor exists for 8");
}

TEST(Slice, PackedFourBitValuesAreCutAndPackedAgain) {
  // [1, -2, 3, -4, 5] from position 1 by 2: [-2, -4].
  const TensorLikeMap map =
      map_of({tensor<uint8_t>(dims({5}), K::RawInt4, {0xE1, 0xC3, 0x05}), TensorLike(dims({2}), K::RawInt4)});
  // The low half of a byte holds the earlier value: 0xE1 is 1 then -2, 0xC3 is 3 then -4, and 0x05
  // is 5 then an unused half. The result -2, -4 is packed the same way, with E in the low half and
  // C in the high half.
  EXPECT_EQ(values_of<uint8_t>(calculate_inner(slice({1}, {2}), map).value()), (std::vector<uint8_t>{0xCE}));
}

TEST(Reshape, UnstridedShapesShareTheInputsData) {
  // The output gives the six values two labelled axes where the input has one unlabelled axis.
  // Neither side has strides, so the order in memory is the same and nothing has to move.
  npu_ir_common::TaggedShape tagged;
  tagged.inner = {{npu_ir_common::AxisTag::new_label("h"), 2}, {npu_ir_common::AxisTag::new_label("w"), 3}};
  const TensorLikeMap map = map_of({tensor<float>(dims({6}), K::Float32, {1, 2, 3, 4, 5, 6}),
                                    TensorLike(tagged, K::Float32), TensorLike(dims({2, 4}), K::Float32)});
  const npu_ir_common::IrBuffer shared = calculate_inner(ir_op::Reshape{TensorIndex{0}, TensorIndex{1}}, map).value();
  // Equal addresses show that the buffer is shared; a comparison of values would also pass for a
  // copy.
  EXPECT_EQ(shared.as_slice().data(), map.index(TensorIndex{0}).buffer.as_slice().data());
  // The length of a buffer counts bytes: 6 floats of 4 bytes.
  EXPECT_EQ(shared.len(), 24u);
  EXPECT_EQ(outcome(ir_op::Reshape{TensorIndex{0}, TensorIndex{2}}, map),
            "cannot reshape 6 elements into a shape of 8 elements");
  // Tensor 2 exists in the map, so the missing input is the one the message names.
  EXPECT_EQ(outcome(ir_op::Reshape{TensorIndex{3}, TensorIndex{2}}, map), "no tensor exists for 3");
}

TEST(Reshape, StridedSidesReLayTheDataInRowMajorOrder) {
  // Logical [[0, 1, 2], [3, 4, 5]] stored column by column.
  const TensorLike columns = tensor<float>(strided({{2, 1}, {3, 2}}), K::Float32, {0, 3, 1, 4, 2, 5});
  // The same six values in row-major order, used as the input when it is the output that has
  // strides.
  const TensorLike dense = tensor<float>(dims({6}), K::Float32, {0, 1, 2, 3, 4, 5});
  // The first case has strides on the input side and the second on the output side, since either
  // one is enough to require a re-lay.
  const struct {
    TensorLike input;
    TensorLike output;
    std::vector<float> expected;
  } cases[] = {
      {columns, TensorLike(dims({3, 2}), K::Float32), {0, 1, 2, 3, 4, 5}},
      // Into a [3, 2] stored column by column: element (i, j) = 2i + j lies at i + 3j.
      {dense, TensorLike(strided({{3, 1}, {2, 3}}), K::Float32), {0, 2, 4, 1, 3, 5}},
  };
  for (const auto& c : cases) {
    const TensorLikeMap map = map_of({c.input, c.output});
    EXPECT_EQ(values_of<float>(calculate_inner(ir_op::Reshape{TensorIndex{0}, TensorIndex{1}}, map).value()),
              c.expected);
  }
  // Six elements into four. With strides on one side the mismatch is reported in other words than
  // for the unstrided shapes of the previous test.
  const TensorLikeMap mismatch = map_of({columns, TensorLike(dims({4}), K::Float32)});
  EXPECT_EQ(outcome(ir_op::Reshape{TensorIndex{0}, TensorIndex{1}}, mismatch),
            "Given shape's length should match with self's length");
  // Both element counts pass 64 bits: the input's error is the one reported.
  const auto huge = [](uint64_t size) { return TensorLike(strided({{size, 1}, {size, 1}}), K::Float32); };
  // The input has 2^32 * 2^32 = 2^64 elements, one more than 64 bits can count, and the output has
  // 2^66.
  const TensorLike huge_input = huge(uint64_t{1} << 32);
  // The expected text is taken from num_elements itself, so the test fixes which side is reported
  // and not how the message is worded.
  const auto input_count = huge_input.shape.num_elements();
  // A fatal check, because the next statement reads the error and there is one only when the count
  // failed.
  ASSERT_FALSE(input_count);
  EXPECT_EQ(outcome(ir_op::Reshape{TensorIndex{0}, TensorIndex{1}}, map_of({huge_input, huge(uint64_t{1} << 33)})),
            input_count.error().message());
  // Packed 4-bit data moves a value a byte: [[1, 2], [3, 4]] stored by columns, i.e. 1 3 2 4.
  const TensorLikeMap packed =
      map_of({tensor<uint8_t>(strided({{2, 1}, {2, 2}}), K::RawInt4, {0x31, 0x42}), TensorLike(dims({4}), K::RawInt4)});
  // The strides count values, not bytes: (i, j) is value i + 2j of the sequence 1 3 2 4. Row-major
  // order gives 1 2 3 4, packed as 0x21 and 0x43 with the earlier value in the low half.
  EXPECT_EQ(values_of<uint8_t>(calculate_inner(ir_op::Reshape{TensorIndex{0}, TensorIndex{1}}, packed).value()),
            (std::vector<uint8_t>{0x21, 0x43}));
}

TEST(LowLevelSplit, CutsAlongTheAxisFromTheOffset) {
  // Each value equals its own position, so the expected lists read directly as input positions.
  std::vector<float> values(12);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const TensorLikeMap map = map_of({tensor<float>(dims({4, 3}), K::Float32, values),
                                    TensorLike(dims({2, 3}), K::Float32), TensorLike(dims({4, 2}), K::Float32)});
  // The size of the cut comes from the chosen output tensor. Output 1 has two rows and suits a cut
  // along axis 0; output 2 has two columns and suits a cut along axis 1.
  const auto split = [&](uint64_t output, uint64_t offset, uint8_t axis) {
    return ir_op::LowLevelSplit{TensorIndex{0}, TensorIndex{output}, offset, {axis}};
  };
  // Rows 1 and 2 of the four are taken, which are positions 3 to 8. Along axis 1 the same offset
  // takes columns 1 and 2 of each row instead.
  EXPECT_EQ(values_of<float>(calculate_inner(split(1, 1, 0), map).value()), (std::vector<float>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(values_of<float>(calculate_inner(split(2, 1, 1), map).value()),
            (std::vector<float>{1, 2, 4, 5, 7, 8, 10, 11}));
  // The input has axes 0 and 1, so 2 is the first number out of range.
  EXPECT_EQ(outcome(split(1, 0, 2), map), "invalid slice axis(2)");
  // Two rows from row 3 would need row 4. The message speaks of a slice by step 1, the same
  // wording that the Slice cases expect.
  EXPECT_EQ(outcome(split(1, 3, 0), map), "slice of axis 0 from 3 by step 1 for 2 positions leaves its 4 positions");
  // The axis is judged before the input's data is read: a strided input whose buffer is too
  // short for it still gives the axis's error.
  const TensorLikeMap short_input =
      map_of({tensor<float>(strided({{4, 1}, {3, 4}}), K::Float32, {0, 1}), TensorLike(dims({2, 3}), K::Float32)});
  // The layout spans 3 * 1 + 2 * 4 + 1 = 12 elements and the buffer holds 2, so reading the data
  // first would bring up a different error.
  EXPECT_EQ(outcome(split(1, 0, 2), short_input), "invalid slice axis(2)");
  // Axis 256 has no one-byte axis number: a split of 257 axes is refused, rather than cutting
  // axis 0 a second time with the size of axis 256.
  std::vector<uint64_t> wide_input(257, 1), wide_output(257, 1);
  // Axis 0 is the only one that is really cut, from 4 to 2 positions. A second cut of it by axis
  // 256, of size 1, would change the result.
  wide_input[0] = 4;
  wide_output[0] = 2;
  const TensorLikeMap many_axes =
      map_of({tensor<float>(dims(wide_input), K::Float32, {0, 1, 2, 3}), TensorLike(dims(wide_output), K::Float32)});
  // Offset 1 with two of four positions is a valid cut of axis 0, so the number of axes is the
  // only reason to refuse it.
  EXPECT_EQ(outcome(split(1, 1, 0), many_axes), "cannot split 257 axes: an axis number is one byte");
}

// A bridge has neither offsets nor steps: the output shape alone decides whether the data is
// shared, cut down from the origin, or refused.
TEST(Bridge, EqualShapesShareOthersKeepTheLeadingBlock) {
  std::vector<float> values(24);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  const TensorLikeMap map =
      map_of({tensor<float>(dims({4, 6}), K::Float32, values), TensorLike(dims({4, 6}), K::Float32),
              TensorLike(dims({2, 3}), K::Float32), TensorLike(dims({5, 6}), K::Float32)});
  const auto bridge = [](uint64_t output) { return ir_op::Bridge{TensorIndex{0}, TensorIndex{output}}; };
  // The same address shows that no copy was made for equal shapes.
  EXPECT_EQ(calculate_inner(bridge(1), map).value().as_slice().data(),
            map.index(TensorIndex{0}).buffer.as_slice().data());
  // Rows 0 and 1 with columns 0 to 2 of a matrix six wide are positions 0, 1, 2 and 6, 7, 8.
  EXPECT_EQ(values_of<float>(calculate_inner(bridge(2), map).value()), (std::vector<float>{0, 1, 2, 6, 7, 8}));
  // Output 3 has five rows where the input has four. Slice gives the same text as a plain error,
  // while here it comes with the prefix of a panic.
  EXPECT_EQ(outcome(bridge(3), map), "panic: sliced size must be smaller or equal to original size");
}

// Int8 data over `parts` slices of a `tail`-element row.
npu_ir_common::Shape slices(uint64_t parts, uint64_t tail) {
  // The axis "p" tells the slices apart and "w" runs within one, so slices(2, 6) holds twelve
  // elements, six to a slice.
  npu_ir_common::BufferShape shape;
  shape.partitioning_shape.inner = {{npu_ir_common::AxisTag::new_label("p"), parts}};
  shape.tail_shape.inner = {{npu_ir_common::AxisTag::new_label("w"), tail}};
  return shape;
}

// The work goes slice by slice: input slice i fills output slice i, and the size of a slice may
// differ between the two sides while the number of slices may not.
TEST(LowLevelReshape, SlicesArePaddedOrCutToTheOutputsSliceSize) {
  const TensorLikeMap map = map_of({
      tensor<int8_t>(slices(2, 6), K::RawInt8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
      TensorLike(slices(2, 8), K::RawInt8),
      TensorLike(slices(2, 4), K::RawInt8),
      TensorLike(slices(4, 3), K::RawInt8),
      TensorLike(slices(2, 6), K::RawInt8),
  });
  const auto reshape = [](uint64_t output) { return ir_op::LowLevelReshape{TensorIndex{0}, TensorIndex{output}}; };
  // Six values grow to eight, so two zeros follow each slice. Padding the whole buffer at its end
  // would put all four zeros after the 12.
  EXPECT_EQ(values_of<int8_t>(calculate_inner(reshape(1), map).value()),
            (std::vector<int8_t>{1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}));
  // Six values are cut to four: 5 and 6 are dropped from the first slice, and 11 and 12 from the
  // second.
  EXPECT_EQ(values_of<int8_t>(calculate_inner(reshape(2), map).value()),
            (std::vector<int8_t>{1, 2, 3, 4, 7, 8, 9, 10}));
  // Both sides hold twelve elements in all, 2 * 6 and 4 * 3. Equal totals are not enough, because
  // the number of slices has to agree.
  EXPECT_EQ(outcome(reshape(3), map), "input size / input slice size (2) != output size / output slice size (4)");
  // With equal slice sizes there is nothing to pad or cut, and the input's own data is handed
  // back.
  EXPECT_EQ(calculate_inner(reshape(4), map).value().as_slice().data(),
            map.index(TensorIndex{0}).buffer.as_slice().data());
}

TEST(LowLevelReshape, ASliceOfBytesPastSixtyFourBitsIsRefused) {
  // 2^62 Float32 elements a slice: their bytes wrapped to 0 stopped the reshape as a division
  // by zero.
  const TensorLikeMap map = map_of({tensor<float>(slices(1, uint64_t{1} << 62), K::Float32, {1, 2}),
                                    TensorLike(slices(1, 2), K::Float32)});
  // The bytes are 2^62 * 4 = 2^64, one more than 64 bits can hold. The buffer has only two
  // elements, so the refusal has to come from the size worked out of the shape.
  EXPECT_EQ(outcome(ir_op::LowLevelReshape{TensorIndex{0}, TensorIndex{1}}, map),
            "4611686018427387904 elements of f32 take more bytes than 64 bits count");
}

// RawInt8 data of two clusters, each a row of `tail` elements.
npu_ir_common::Shape two_clusters(uint64_t tail) {
  // Only the cluster axis and the tail are set, so the second cluster's row follows the first
  // one's: with a tail of 8 it starts at element 8.
  npu_ir_common::BufferShape shape;
  shape.cluster_shape.inner = {{npu_ir_common::AxisTag::new_label("c"), 2}};
  shape.tail_shape.inner = {{npu_ir_common::AxisTag::new_label("w"), tail}};
  return shape;
}

TEST(LowLevelSlice, EachClusterKeepsAWindowFromItsOwnOffset) {
  // Each value is its own position in the buffer, so values 0 to 7 belong to cluster 0 and 8 to 15
  // to cluster 1.
  std::vector<int8_t> values(16);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(i);
  const TensorLikeMap map = map_of({tensor<int8_t>(two_clusters(8), K::RawInt8, values),
                                    TensorLike(two_clusters(4), K::RawInt8), TensorLike(dims({2, 4}), K::RawInt8)});
  // Inside this test the lambda hides the file's helper of the same name. The list has one offset
  // per cluster, and axis 1 is the row, since the cluster axis counts as axis 0.
  const auto slice = [](std::vector<uint64_t> offsets, uint8_t axis = 1, uint64_t output = 1) {
    return ir_op::LowLevelSlice{TensorIndex{0}, TensorIndex{output}, std::move(offsets), {axis}};
  };
  // Cluster 0 keeps its positions 0 to 3. Cluster 1 starts at its own position 4, which is element
  // 8 + 4 = 12 of the buffer.
  EXPECT_EQ(values_of<int8_t>(calculate_inner(slice({0, 4}), map).value()),
            (std::vector<int8_t>{0, 1, 2, 3, 12, 13, 14, 15}));
  // Without offsets no cluster is copied, and the result is the zeros of the 2 * 4 output.
  EXPECT_EQ(values_of<int8_t>(calculate_inner(slice({}), map).value()), std::vector<int8_t>(8, 0));
  // A window of 4 from offset 5 ends at 9, past the row of 8. Offset 0 of the first cluster is
  // valid, so one bad offset is enough to fail the operation.
  EXPECT_EQ(outcome(slice({0, 5}), map), "panic: cannot slice w=8:1 by 5..9");
  // The offsets are already given per cluster, so the axis to cut must lie inside a cluster.
  EXPECT_EQ(outcome(slice({0}, 0), map), "LowLevelSlice axis 0 is a chip or cluster axis (the first 1 axes)");
  EXPECT_EQ(outcome(slice({0}, 1, 2), map), "shape [2, 4] is not convertible with BufferShape");
}

// A 2 x 3 layout of axes "h" and "w" with the given strides.
npu_ir_common::Shape hw(int64_t h_stride, int64_t w_stride) {
  using npu_ir_common::AxisTag;
  // The element (h, w) lies at h * h_stride + w * w_stride. Strides (3, 1) store the matrix row by
  // row and (1, 2) column by column; both fill six elements without gaps.
  return npu_ir_common::StridedShape{{{AxisTag::new_label("h"), 2, h_stride}, {AxisTag::new_label("w"), 3, w_stride}},
                                     0};
}

TEST(Restride, EqualLayoutsShareOthersAreReLaidByLabel) {
  const TensorLikeMap map = map_of({tensor<float>(hw(3, 1), K::Float32, {0, 1, 2, 3, 4, 5}),
                                    TensorLike(hw(3, 1), K::Float32), TensorLike(hw(1, 2), K::Float32)});
  const auto restride = [](uint64_t output) { return ir_op::LowLevelRestride{TensorIndex{0}, TensorIndex{output}}; };
  // The input and tensor 1 have the same strides, so the data is shared, which the equal addresses
  // prove.
  EXPECT_EQ(calculate_inner(restride(1), map).value().as_slice().data(),
            map.index(TensorIndex{0}).buffer.as_slice().data());
  // Element (h, w) moves from 3h + w to h + 2w.
  EXPECT_EQ(values_of<float>(calculate_inner(restride(2), map).value()), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // The pair of layouts that LowLevelRestride has just re-laid makes TacticRestride panic. The
  // outcome holds the text of the panic, so its wording is part of what is checked.
  EXPECT_EQ(outcome(ir_op::TacticRestride{TensorIndex{0}, TensorIndex{2}}, map),
            "panic: internal error: entered unreachable code: This case should have been filtered out at the "
            "TacticRestride verify");
}

TEST(Repartition, MovesTheDataIntoTheOutputsPlacement) {
  // Two slices of six values into one slice of two rows padded to eight.
  npu_ir_common::BufferShape rows;
  // The axis "p" separates slices in the input and rows within a slice here. The label ties the
  // two together, so the data is matched by label and not by the place of the axis in the shape.
  rows.in_slice_shape.inner = {{npu_ir_common::AxisTag::new_label("p"), 2}};
  rows.tail_shape.inner = {{npu_ir_common::AxisTag::new_label("w"), 6}};
  // Each row of 6 takes up 8 elements, so the output has 2 * 8 = 16 and the second row starts at
  // element 8.
  rows.tail_shape_alignment = 8;
  const TensorLikeMap map = map_of({tensor<int8_t>(slices(2, 6), K::RawInt8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
                                    TensorLike(rows, K::RawInt8)});
  // Both operations are held to one expected result, as the placement of the output already
  // settles where each value goes.
  for (const npu_ir::OperatorOption& option : {
           npu_ir::OperatorOption(ir_op::AlignedRepartition{TensorIndex{0}, TensorIndex{1}}),
           npu_ir::OperatorOption(ir_op::SingleDimRepartition{TensorIndex{0}, TensorIndex{1},
                                                              npu_ir_common::AxisTagLabel::shared("p"), 2}),
       }) {
    EXPECT_EQ(values_of<int8_t>(calculate_inner(option, map).value()),
              (std::vector<int8_t>{1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}));
  }
}

TEST(Unpack, TheInputLandsAtTheOriginOfAZeroOutput) {
  const TensorLikeMap map = map_of({tensor<float>(dims({2, 2}), K::Float32, {1, 2, 3, 4}),
                                    TensorLike(dims({3, 3}), K::Float32), TensorLike(dims({1, 3}), K::Float32)});
  // Element (i, j) keeps its coordinates: the input's (1, 0), the value 3, moves from position 2
  // to position 3 because the output's rows are three wide. The positions outside the 2 x 2 corner
  // are zero.
  EXPECT_EQ(values_of<float>(calculate_inner(ir_op::Unpack{TensorIndex{0}, TensorIndex{1}}, map).value()),
            (std::vector<float>{1, 2, 0, 3, 4, 0, 0, 0, 0}));
  // The columns would fit, but two rows do not go into one. One axis that is too small is enough
  // to refuse the whole operation.
  EXPECT_EQ(outcome(ir_op::Unpack{TensorIndex{0}, TensorIndex{2}}, map), "cannot unpack sizes [2, 2] into [1, 3]");
  // Both tensors are missing, and the message names the output.
  EXPECT_EQ(outcome(ir_op::Unpack{TensorIndex{5}, TensorIndex{6}}, map), "no tensor exists for 6");
}

TEST(Unpack, PackedFourBitValuesMoveAndOtherKindsAreRefused) {
  using npu_ir_common::ElementType;
  using npu_ir_common::QuantizationInfo;
  // This type and the next share the kind Int8 and differ in their quantization alone, which is
  // what the second refused case needs.
  const ElementType unit(K::Int8, QuantizationInfo{{{0, 1.0}}, {}});
  const ElementType half(K::Int8, QuantizationInfo{{{3, 0.5}}, {}});
  // [1, 2, 3, 4, 5] into eight values: the first five, then the output's zeros.
  for (const K kind : {K::RawInt4, K::Int4}) {
    // RawInt4 turns into an element type by itself, while the Int4 here is given its quantization
    // explicitly.
    const ElementType type = kind == K::Int4 ? ElementType(K::Int4, QuantizationInfo{{{0, 1.0}}, {}}) : kind;
    const TensorLikeMap map =
        map_of({tensor<uint8_t>(dims({5}), type, {0x21, 0x43, 0x05}), TensorLike(dims({8}), type)});
    // Five values end in the middle of the third byte. Its high half belongs to the sixth output
    // value and must be zero, and the fourth byte holds values seven and eight.
    EXPECT_EQ(values_of<uint8_t>(calculate_inner(ir_op::Unpack{TensorIndex{0}, TensorIndex{1}}, map).value()),
              (std::vector<uint8_t>{0x21, 0x43, 0x05, 0x00}))
        << fmt::format("{}", type);
  }
  // The stored elements are copied as they are, so the kinds and quantizations must agree.
  const struct {
    TensorLike input;
    TensorLike output;
  } refused[] = {
      {tensor<float>(dims({2}), K::Float32, {1, 2}), TensorLike(dims({3}), K::RawInt32)},
      {tensor<int8_t>(dims({2}), unit, {1, 2}), TensorLike(dims({3}), half)},
      {tensor<int8_t>(dims({2}), K::RawInt8, {1, 2}), TensorLike(dims({3}), unit)},
  };
  // Two values would fit into three in all the cases, so only the types can be the reason to
  // refuse. Float32 and RawInt32 have elements of the same width, and RawInt8 and Int8 do too,
  // which shows that equal width is not enough.
  for (const auto& c : refused) {
    EXPECT_EQ(outcome(ir_op::Unpack{TensorIndex{0}, TensorIndex{1}}, map_of({c.input, c.output})),
              "element types of source and destination should be same")
        << fmt::format("{}", c.output.element_type);
  }
}

TEST(DramTransfer, DataMovesIntoTheOutputsLayoutByLabel) {
  const TensorLikeMap map =
      map_of({tensor<float>(hw(3, 1), K::Float32, {0, 1, 2, 3, 4, 5}), TensorLike(hw(1, 2), K::Float32)});
  // Both directions of the transfer give the same result: the value at 3h + w moves to h + 2w, so
  // (1, 0), the value 3, goes from position 3 to position 1.
  for (const npu_ir::OperatorOption& option : {
           npu_ir::OperatorOption(ir_op::HostToDram{TensorIndex{0}, TensorIndex{1}}),
           npu_ir::OperatorOption(ir_op::DramToHost{TensorIndex{0}, TensorIndex{1}}),
       }) {
    EXPECT_EQ(values_of<float>(calculate_inner(option, map).value()), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  }
}

TEST(InterChipExchange, TheChipsDataMovesIntoTheOutputsLayoutByLabel) {
  using npu_ir_common::AxisTag;
  // Two chips of three values each, in one address space chip after chip.
  npu_ir_common::DramShape dram;
  // The chip axis "x" has no stride of its own here. Chip 1 starts after the three values of chip
  // 0, so (x, a) lies at 3x + a.
  dram.inter_chip_axes.inner = {{AxisTag::new_label("x"), 2}};
  dram.intra_chip_axes = npu_ir_common::StridedShape{{{AxisTag::new_label("a"), 3, 1}}, 0};
  // Here (a, x) lies at 2a + x, with the two chips interleaved. The first value of chip 1, the 3,
  // moves from position 3 to position 1.
  const npu_ir_common::Shape transposed =
      npu_ir_common::StridedShape{{{AxisTag::new_label("a"), 3, 2}, {AxisTag::new_label("x"), 2, 1}}, 0};
  const TensorLikeMap map = map_of({tensor<float>(dram, K::Float32, {0, 1, 2, 3, 4, 5}),
                                    TensorLike(transposed, K::Float32), tensor<float>(dims({6}), K::Float32, {})});
  EXPECT_EQ(values_of<float>(calculate_inner(ir_op::InterChipExchange{TensorIndex{0}, TensorIndex{1}}, map).value()),
            (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // Tensor 2 has the right number of elements but a plain shape, which does not say which axes run
  // across chips.
  EXPECT_EQ(outcome(ir_op::InterChipExchange{TensorIndex{2}, TensorIndex{1}}, map),
            "tensor shape([6]) should be a dram shape.");
}

// RawInt8 data of four chips, each a row of three values padded to four.
npu_ir_common::Shape four_chips() {
  // The alignment of 4 rounds a row of three up to four elements, so chip n starts at element 4n
  // and the element at 4n + 3 is padding.
  npu_ir_common::BufferShape shape;
  shape.chip_shape.inner = {{npu_ir_common::AxisTag::new_label("d"), 4}};
  shape.tail_shape.inner = {{npu_ir_common::AxisTag::new_label("w"), 3}};
  shape.tail_shape_alignment = 4;
  return shape;
}

TEST(ChipShuffle, EachChipTakesTheDataOfItsSourceChip) {
  // The padding positions get values too, 3, 7, 11 and 15, so the test can tell whether they are
  // carried over or cleared.
  std::vector<int8_t> values(16);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(i);
  const TensorLikeMap map =
      map_of({tensor<int8_t>(four_chips(), K::RawInt8, values), TensorLike(four_chips(), K::RawInt8),
              tensor<int8_t>(dims({16}), K::RawInt8, values), TensorLike(dims({16}), K::RawInt8)});
  // Entry i of the list names the chip that output chip i takes its data from. With {2, 2, 0, 1}
  // chips 0 and 1 both get the row of chip 2, so a source may repeat, and the data of chip 3 goes
  // nowhere.
  const auto shuffle = [](std::vector<uint64_t> chips, uint64_t input = 0, uint64_t output = 1) {
    std::vector<npu_ir::ChipIndex> sources;
    for (const uint64_t chip : chips) sources.push_back({chip});
    return ir_op::ChipShuffle{TensorIndex{input}, TensorIndex{output}, std::move(sources)};
  };
  // The input taken into the output's layout leaves zeros after each chip's row.
  EXPECT_EQ(values_of<int8_t>(calculate_inner(shuffle({2, 2, 0, 1}), map).value()),
            (std::vector<int8_t>{8, 9, 10, 0, 8, 9, 10, 0, 0, 1, 2, 0, 4, 5, 6, 0}));
  // The shuffle works on a copy: the input still has its old order and the values in its padding.
  EXPECT_EQ(values_of<int8_t>(map.index(TensorIndex{0}).buffer), values);
  // The list must name a source for each of the four chips, so a shorter one is refused rather
  // than filled up.
  EXPECT_EQ(outcome(shuffle({0}), map), "ChipShuffle: 1 source chips for 4 chips");
  // The chips are numbered from 0, so 3 is the last valid source.
  EXPECT_EQ(outcome(shuffle({0, 1, 2, 4}), map), "ChipShuffle: source chip 4 of a layout of 4 chips");
  EXPECT_EQ(outcome(shuffle({0, 1, 2, 3}, 2, 3), map), "shape [16] is not convertible with BufferShape");
}

// Axis "H" cut into `parts` partitions of `frame` positions, the partitions `stride` apart,
// each position a row "w" of `width` elements.
npu_ir_common::ProjectionShape frames(uint64_t parts, uint64_t stride, uint64_t frame, uint64_t width) {
  using npu_ir_common::AxisTag;
  // An axis with step s covers every s-th position of "H". Position n of partition p is then
  // position p * stride + n of "H", and partitions share positions when the stride is smaller than
  // the frame.
  const auto h = [](uint64_t step) { return AxisTag::label_stride(AxisTag::new_label("H").label(), step); };
  npu_ir_common::ProjectionShape shape;
  // The stride within the axis label counts positions of "H", while the last number counts
  // elements in the buffer. Column k of position n in partition p lies at (p * frame + n) * width
  // + k.
  shape.partitioning_shape.axes = {{h(stride), parts, static_cast<int64_t>(frame * width)}};
  shape.in_slice_shape.axes = {{h(1), frame, static_cast<int64_t>(width)}};
  shape.tail_shape.axes = {{AxisTag::new_label("w"), width, 1}};
  // An alignment equal to the width leaves no padding between rows. A caller that asks for a width
  // of 0 has to set another alignment itself.
  shape.tail_shape_alignment = width;
  return shape;
}

TEST(HaloExchange, FramesOverlapByTheirStrideShiftedByTheLeftPad) {
  // Six rows of two values, row g holding 10g and 10g + 1, in two partitions of three.
  std::vector<float> rows;
  // The row can be read off the values: 30 and 31 can only have come from row 3.
  for (float g = 0; g < 6; ++g) rows.insert(rows.end(), {10 * g, 10 * g + 1});
  // Tensor 0 tiles the six rows in two partitions without overlap. Output 1 has four frames of
  // four rows that start two apart, so they cover 0-3, 2-5, 4-7 and 6-9. Inputs 2 and 3 have rows
  // of one and three elements, and tensor 4 has a plain shape.
  const TensorLikeMap map = map_of(
      {tensor<float>(frames(2, 3, 3, 2), K::Float32, rows), TensorLike(frames(4, 2, 4, 2), K::Float32),
       tensor<float>(frames(2, 3, 3, 1), K::Float32, {0, 1, 2, 3, 4, 5}),
       tensor<float>(frames(2, 3, 3, 3), K::Float32, std::vector<float>(18, 0)), TensorLike(dims({24}), K::Float32)});
  // The left pad is the only field of the slide that varies here; the others stay 0. `axis` is the
  // number of input rows that the frames may read.
  const auto halo = [](uint64_t lpad, uint64_t axis, uint64_t input = 0, uint64_t output = 1) {
    return ir_op::HaloExchange{TensorIndex{input}, TensorIndex{output}, npu_ir::LoweredSlide{0, 0, 0, 0, lpad, 0},
                               axis};
  };
  // The four cases are a pad of one row, an axis of 5 that leaves the sixth input row out, a pad
  // of three rows, and the input with one element per row.
  for (const auto& [lpad, axis, input] : {std::tuple{1, 6, 0}, {0, 5, 0}, {3, 6, 0}, {1, 6, 2}}) {
    // Four frames of four rows of two values. What the loops below skip stays zero, just as
    // padding does in the output.
    std::vector<float> expected(32, 0);
    for (uint64_t p = 0; p < 4; ++p) {
      for (uint64_t n = 0; n < 4; ++n) {
        const uint64_t position = p * 2 + n;
        // Rows before the left pad and rows past the axis have no source. With a pad of 1 and an
        // axis of 6, position 0 and positions 7 to 9 stay zero.
        if (position < uint64_t(lpad) || position - lpad >= uint64_t(axis)) continue;
        // With a pad of 1, the first row of frame 1 is position 2 and so shows input row 1:
        // elements 8 and 9 of the output are 10 and 11.
        const uint64_t g = position - lpad;
        for (uint64_t k = 0; k < 2; ++k) {
          // Tensor 2 has one element per row, the row's own number, and that element is repeated
          // over both output columns.
          expected[(p * 4 + n) * 2 + k] = input == 0 ? rows[g * 2 + k] : static_cast<float>(g);
        }
      }
    }
    EXPECT_EQ(values_of<float>(calculate_inner(halo(lpad, axis, input), map).value()), expected)
        << lpad << " " << axis << " " << input;
  }
  // The axis may be shorter than the input, as in the case of 5 above, but not longer than its six
  // rows.
  EXPECT_EQ(outcome(halo(0, 7), map), "HaloExchange: 6 input rows for an axis of 7");
  // Input rows of two elements match the output and rows of one are repeated; three elements can
  // be neither.
  EXPECT_EQ(outcome(halo(0, 6, 3), map), "HaloExchange: input rows of 3 elements for output rows of 2");
  EXPECT_EQ(outcome(halo(0, 6, 0, 4), map), "tensor shape([24]) should be a projection.");
  // Rows move as raw units: RawInt32 bits of NaN payloads and signed zeros come out as Float32's.
  const std::vector<uint32_t> bits = {0x7FC00001, 0x80000000, 0xFF800001, 0, 1, 0x7F800000};
  // The same words go in under either kind and come out as words. Compared as floats, a NaN would
  // not equal even itself, and the two zeros would not differ.
  const auto moved = [&](K kind) {
    const TensorLikeMap words = map_of({tensor<uint32_t>(frames(2, 3, 3, 1), kind, bits),
                                        TensorLike(frames(4, 2, 4, 2), kind)});
    return values_of<uint32_t>(calculate_inner(halo(1, 6), words).value());
  };
  EXPECT_EQ(moved(K::Float32), moved(K::RawInt32));
  // Checks one word against a fixed value, since two results that were altered alike would still
  // be equal. Word 2 is the first column of position 1, which is input row 0 behind the pad of 1.
  EXPECT_EQ(moved(K::Float32)[2], 0x7FC00001u);
  // 12 values: the bytes a packed 4-bit, 5-bit or 9-bit tensor holds them in.
  for (const auto& [kind, bytes, message] :
       {std::tuple{K::RawInt4, 6, "not implemented: calculate_halo_exchange for i4"},
        std::tuple{K::RawInt5, 12, "internal error: entered unreachable code"},
        std::tuple{K::RawInt9, 24, "internal error: entered unreachable code"}}) {
    // Builds a new input on each call, as two of the maps below need one. The layout has 2 * 3 * 2
    // = 12 values: 6 bytes at two to a byte, 12 at one byte each, and 24 at two bytes each.
    const auto input = [&] { return tensor<uint8_t>(frames(2, 3, 3, 2), kind, std::vector<uint8_t>(bytes, 0)); };
    // Both layouts are valid projections here, so the width of the element is all that is left to
    // refuse.
    const TensorLikeMap narrow = map_of({input(), TensorLike(frames(4, 2, 4, 2), kind)});
    EXPECT_EQ(outcome(halo(1, 6), narrow), message);
    // The unit is chosen after both layouts: a layout that is no projection is refused first.
    const TensorLikeMap flat_output = map_of({input(), TensorLike(dims({24}), kind)});
    EXPECT_EQ(outcome(halo(1, 6), flat_output), "tensor shape([24]) should be a projection.");
    // Here the input is the flat one. Its layout is refused before the kind is looked at, just as
    // the flat output's is.
    const TensorLikeMap flat_input = map_of({TensorLike(dims({12}), kind), TensorLike(frames(4, 2, 4, 2), kind)});
    EXPECT_EQ(outcome(halo(1, 6), flat_input), "tensor shape([12]) should be a projection.");
  }
  // Rows of no elements: the empty output, nothing read or written.
  npu_ir_common::ProjectionShape no_columns = frames(2, 3, 3, 0), no_output_columns = frames(4, 2, 4, 0);
  // The helper sets the alignment to the width, here 0, and rounding up to a multiple of 0 has no
  // meaning. An alignment of 1 adds no padding and leaves the rows empty.
  no_columns.tail_shape_alignment = no_output_columns.tail_shape_alignment = 1;
  const TensorLikeMap empty_rows = map_of({TensorLike(no_columns, K::Float32), TensorLike(no_output_columns, K::Float32)});
  EXPECT_EQ(values_of<float>(calculate_inner(halo(1, 6), empty_rows).value()), std::vector<float>{});
}

// Beside an outer axis c of 2, the frames of H stand in 2 or 3 partitions: the partitions of a
// size that is no power of two are padded in the buffer, c stepping past 4 of them. The frames
// are written and read through the tensor's views, where its elements are kept.
TEST(HaloExchange, FramesBesideAnOuterAxisAreFoundWhereTheViewsKeepThem) {
  using npu_ir_common::AxisTag;
  const auto h = [](uint64_t step) { return AxisTag::label_stride(AxisTag::new_label("H").label(), step); };
  // The strides describe the axes packed without gaps, c stepping over parts * frame rows of two.
  // For three partitions that is not where the buffer keeps them, so the test never works out a
  // buffer position by hand.
  const auto placed = [&](uint64_t parts, uint64_t stride, uint64_t frame) {
    npu_ir_common::ProjectionShape shape;
    shape.partitioning_shape.axes = {{AxisTag::new_label("c"), 2, static_cast<int64_t>(parts * frame * 2)},
                                     {h(stride), parts, static_cast<int64_t>(frame * 2)}};
    shape.in_slice_shape.axes = {{h(1), frame, 2}};
    shape.tail_shape.axes = {{AxisTag::new_label("w"), 2, 1}};
    shape.tail_shape_alignment = 2;
    return shape;
  };
  // Two partitions need no padding and three are padded to four, so both arrangements go through
  // the same checks.
  for (const uint64_t parts : {2, 3}) {
    // The input's frames of two rows tile the axis; the output's of three overlap by one.
    TensorLike input(placed(parts, 2, 2), K::Float32);
    std::vector<float> values(2 * parts * 2 * 2);
    // Counting from 1 keeps zero free for the padding: a zero in the result cannot be an input
    // value.
    for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k + 1);
    // The data must be in place before the map is built from the tensor. The check is fatal,
    // because the comparison below means nothing if the write failed.
    ASSERT_TRUE(input.write_array(array<float>({2, parts, 2, 2}, values).view()));
    TensorLike output(placed(parts, 2, 3), K::Float32);
    const TensorLikeMap map = map_of({input, output});
    // The left pad is 1 and the axis has parts * 2 rows, all those of the input for one value of
    // c.
    const ir_op::HaloExchange halo{TensorIndex{0}, TensorIndex{1}, npu_ir::LoweredSlide{0, 0, 0, 0, 1, 0}, parts * 2};
    // The result gets the output's shape back by being set as its buffer, so that read_array can
    // find the elements through the views.
    output.buffer = calculate_inner(halo, map).value();
    std::vector<float> expected;
    for (uint64_t c = 0; c < 2; ++c) {
      for (uint64_t p = 0; p < parts; ++p) {
        for (uint64_t n = 0; n < 3; ++n) {
          // With two partitions the frames cover positions 0-2 and 2-4. Position 2, input row 1,
          // is thus expected twice, at the end of frame 0 and at the start of frame 1.
          const uint64_t position = p * 2 + n;
          for (uint64_t w = 0; w < 2; ++w) {
            const bool inside = position >= 1 && position - 1 < parts * 2;
            // c chooses a block of parts * 2 rows. For two partitions, the last row of c = 1 is
            // ((1 * 2 * 2) + 4 - 1) * 2 = element 14, the value 15. An index without c would let
            // the blocks read each other's rows.
            expected.push_back(inside ? values[((c * parts * 2) + position - 1) * 2 + w] : 0);
          }
        }
      }
    }
    EXPECT_EQ(elements_of(npu_ir_common::read_array<float>(output).value()), expected)
        << fmt::format("{}", output.shape);
  }
}

// An h x w layout of the given sizes, rows `row` elements apart.
npu_ir_common::Shape rows_of(uint64_t h, uint64_t w, int64_t row) {
  using npu_ir_common::AxisTag;
  // When `row` is larger than w the layout has gaps between its rows, which is how a narrow block
  // is described inside a wider output.
  return npu_ir_common::StridedShape{{{AxisTag::new_label("h"), h, row}, {AxisTag::new_label("w"), w, 1}}, 0};
}

TEST(Coalesce, InputsLandAtTheirOffsetsAndKeepEachOthersData) {
  npu_config::Config config;
  config.num_chips = 1;
  config.num_clusters = 1;
  // Held in an optional so that the override can be ended in the middle of the test, before the
  // one for two clusters is made.
  std::optional<npu_config::testing::ScopedConfigOverride> one_cluster(std::in_place, config);
  // Two 2 x 2 blocks in the rows of a 2 x 4 output: each input reaches 6 elements from its start.
  const TensorLikeMap map = map_of({tensor<float>(rows_of(2, 2, 4), K::Float32, {1, 2, 0, 0, 3, 4}),
                                    tensor<float>(rows_of(2, 2, 4), K::Float32, {5, 6, 0, 0, 7, 8}),
                                    TensorLike(rows_of(2, 4, 4), K::Float32)});
  // The offsets count elements of the output, one per input. `limits` may stay empty, which leaves
  // the inputs whole.
  const auto coalesce = [](std::vector<uint64_t> offsets, std::vector<npu_ir::field::LabelLimits> limits = {}) {
    return ir_op::Coalesce{
        {TensorIndex{0}, TensorIndex{1}}, TensorIndex{2}, std::move(offsets), std::move(limits), false};
  };
  // Input 1 from offset 2 fills 2, 3 and 6, 7. The gap between its rows falls on 4 and 5, where
  // input 0 has put 3 and 4, so copying an input's whole span, gap included, would wipe them out.
  EXPECT_EQ(values_of<float>(calculate_inner(coalesce({0, 2}), map).value()),
            (std::vector<float>{1, 2, 5, 6, 3, 4, 7, 8}));
  // The later input lies lower in the buffer: what the first wrote past its end stays.
  EXPECT_EQ(values_of<float>(calculate_inner(coalesce({2, 0}), map).value()),
            (std::vector<float>{5, 6, 1, 2, 7, 8, 3, 4}));
  // Limits "w" to one column, so the second input writes only the 5 and the 7. The first input
  // gets an empty list of limits and is written whole.
  const npu_ir::field::LabelLimits first_column = {{npu_ir_common::AxisTagLabel::shared("w"), 1}};
  EXPECT_EQ(values_of<float>(calculate_inner(coalesce({0, 2}, {{}, first_column}), map).value()),
            (std::vector<float>{1, 2, 5, 0, 3, 4, 7, 0}));
  // One offset for two inputs places only the first; the columns of the second stay zero.
  EXPECT_EQ(values_of<float>(calculate_inner(coalesce({0}), map).value()),
            (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0}));
  // An empty outer list means no limits at all, but a list that has entries must have one for each
  // input.
  EXPECT_EQ(outcome(coalesce({0, 2}, {{}}), map), "Coalesce: no limits for input 1 of 1");
  // Ends the first override before the second begins, so that the two never overlap.
  one_cluster.reset();
  config.num_clusters = 2;
  const npu_config::testing::ScopedConfigOverride two_clusters(config);
  // The tensors are the same as before. It is the number of clusters that now asks for an output
  // that tells the chip axes from the others.
  EXPECT_EQ(outcome(coalesce({0, 2}), map), "tensor shape(offset: 0, [h=2:4, w=4:1]) should be a dram shape.");

  // Over two clusters the input's chip axis steps by the output's chip blocks of 3, and the
  // offset counts per cluster.
  using npu_ir_common::AxisTag;
  npu_ir_common::DramShape dram;
  dram.inter_chip_axes.inner = {{AxisTag::new_label("x"), 2}};
  dram.intra_chip_axes = npu_ir_common::StridedShape{{{AxisTag::new_label("a"), 3, 1}}, 0};
  // The block's own chip step is 2, while the output's chips are 3 elements apart. The test
  // therefore shows that the output decides where chip 1 begins.
  const npu_ir_common::Shape block =
      npu_ir_common::StridedShape{{{AxisTag::new_label("x"), 2, 2}, {AxisTag::new_label("a"), 2, 1}}, 0};
  const TensorLikeMap chips = map_of({tensor<float>(block, K::Float32, {1, 2, 3, 4}), TensorLike(dram, K::Float32)});
  const auto place = [](uint64_t offset) {
    return ir_op::Coalesce{{TensorIndex{0}}, TensorIndex{1}, {offset}, {}, false};
  };
  // Offset 2 over two clusters is 1 within a chip's block. The element (x, a) lands at 3x + a + 1,
  // so the values go to 1, 2, 4 and 5.
  EXPECT_EQ(values_of<float>(calculate_inner(place(2), chips).value()), (std::vector<float>{0, 1, 2, 0, 3, 4}));
  // An odd offset cannot be divided between two clusters, so it is refused rather than rounded.
  EXPECT_EQ(outcome(place(3), chips), "Coalesce: offset 3 is not a multiple of the 2 clusters");
}

TEST(ClusterSwap, TheTwoClustersChangePlaces) {
  // Each cluster holds four values, so the swap exchanges the two halves of the buffer and keeps
  // the order within them.
  const TensorLikeMap map = map_of({tensor<int8_t>(two_clusters(4), K::RawInt8, {0, 1, 2, 3, 4, 5, 6, 7}),
                                    TensorLike(two_clusters(4), K::RawInt8), TensorLike(dims({2, 4}), K::RawInt8)});
  EXPECT_EQ(values_of<int8_t>(calculate_inner(ir_op::ClusterSwap{TensorIndex{0}, TensorIndex{1}}, map).value()),
            (std::vector<int8_t>{4, 5, 6, 7, 0, 1, 2, 3}));
  // The sizes are those of the placed tensors, but a plain shape does not say which axis is the
  // cluster axis.
  const TensorLikeMap unplaced = map_of(
      {tensor<int8_t>(dims({2, 4}), K::RawInt8, std::vector<int8_t>(8, 0)), TensorLike(dims({2, 4}), K::RawInt8)});
  EXPECT_EQ(outcome(ir_op::ClusterSwap{TensorIndex{0}, TensorIndex{1}}, unplaced),
            "shape [2, 4] is not convertible with BufferShape");
  // This is a valid placement whose two parts are slices, not clusters. An axis of two elsewhere
  // is not swapped in place of the missing one.
  const TensorLikeMap no_clusters =
      map_of({tensor<int8_t>(slices(2, 2), K::RawInt8, {0, 1, 2, 3}), TensorLike(slices(2, 2), K::RawInt8)});
  EXPECT_EQ(outcome(ir_op::ClusterSwap{TensorIndex{0}, TensorIndex{1}}, no_clusters),
            "0:[] | 0:[] | 0:[p=2:1] | 0:[] | 0:[w=2:2](0) has no cluster axis to swap");
}

// The chip placement of a 2 x 3 "h" by "w" matrix: the columns of "h" one after the other.
npu_ir_common::Shape columns_of_h() {
  // The inner axis is "h", so the element (h, w) lies at 2w + h, where the logical layout has it
  // at 3h + w.
  npu_ir_common::BufferShape shape;
  shape.in_slice_shape.inner = {{npu_ir_common::AxisTag::new_label("w"), 3}};
  shape.tail_shape.inner = {{npu_ir_common::AxisTag::new_label("h"), 2}};
  return shape;
}

TEST(Lower, LowersIntoThePlacementAndUnlowersBack) {
  // The map is not const, because the result of the first operation is put back into it as the
  // input of the second.
  TensorLikeMap map = map_of({tensor<int8_t>(hw(3, 1), K::RawInt8, {0, 1, 2, 3, 4, 5}),
                              TensorLike(columns_of_h(), K::RawInt8), TensorLike(hw(3, 1), K::RawInt8)});
  const npu_ir_common::IrBuffer placed = calculate_inner(ir_op::Lower{TensorIndex{0}, TensorIndex{1}}, map).value();
  EXPECT_EQ(values_of<int8_t>(placed), (std::vector<int8_t>{0, 3, 1, 4, 2, 5}));
  // Without this, Unlower would read tensor 1 as it was created, with no placed values in it.
  map.index_mut(TensorIndex{1}).buffer = placed;
  // The round trip ends in the order the test began with, which shows that the two operations
  // invert each other for this placement.
  EXPECT_EQ(values_of<int8_t>(calculate_inner(ir_op::Unlower{TensorIndex{1}, TensorIndex{2}}, map).value()),
            (std::vector<int8_t>{0, 1, 2, 3, 4, 5}));
  // The target has to be a placement for Lower, and the source has to be one for Unlower. Tensors
  // 0 and 2 are both plain strided layouts, so each operation panics.
  EXPECT_EQ(outcome(ir_op::Lower{TensorIndex{0}, TensorIndex{2}}, map), "panic: not implemented");
  EXPECT_EQ(outcome(ir_op::Unlower{TensorIndex{0}, TensorIndex{2}}, map), "panic: not implemented");
}

// A projection placement takes each element from the input at the strides of its own axes, the
// partitioning axes stepping by their power-of-two padded sizes in the placed buffer.
TEST(Lower, AProjectionPlacementReadsTheInputAtItsAxesStrides) {
  // Two positions of "b" need no padding and three are padded to four, so only the second round
  // has gaps in the placed buffer.
  for (const uint64_t inner : {2, 3}) {
    // The axes "a" and "b" together take up 2 * inner elements, so one step of "t" passes over all
    // of them.
    const auto t_stride = static_cast<int64_t>(2 * inner);
    npu_ir_common::ProjectionShape placement;
    const auto L = npu_ir_common::AxisTag::new_label;
    // These strides are positions in the input, not in the placed buffer: "a" steps by 1, "b" by 2
    // and "t" by 2 * inner, the same numbers that the logical layout below declares.
    placement.partitioning_shape.axes = {{L("a"), 2, 1}, {L("b"), inner, 2}};
    placement.tail_shape.axes = {{L("t"), 3, t_stride}};
    placement.tail_shape_alignment = 1;
    std::vector<int8_t> values(2 * inner * 3);
    // Each value is its own position in the input. The largest is 2 * 3 * 3 - 1 = 17, well within
    // int8_t.
    std::iota(values.begin(), values.end(), int8_t{0});
    const npu_ir_common::Shape logical =
        npu_ir_common::StridedShape{{{L("t"), 3, t_stride}, {L("b"), inner, 2}, {L("a"), 2, 1}}, 0};
    const TensorLikeMap map = map_of({tensor<int8_t>(logical, K::RawInt8, values), TensorLike(placement, K::RawInt8)});
    TensorLike placed(placement, K::RawInt8);
    // The buffer is read back through the placement's shape, so the comparison holds for padded
    // partitions as well and does not depend on what the gaps contain.
    placed.buffer = calculate_inner(ir_op::Lower{TensorIndex{0}, TensorIndex{1}}, map).value();
    std::vector<int8_t> expected;
    // The order is that of the placement's axes, with "t" innermost. For inner = 3, the element a
    // = 1, b = 2, t = 1 is expected to be 1 + 4 + 6 = 11.
    for (uint64_t a = 0; a < 2; ++a)
      for (uint64_t b = 0; b < inner; ++b)
        for (uint64_t t = 0; t < 3; ++t) expected.push_back(values[a + 2 * b + 2 * inner * t]);
    EXPECT_EQ(elements_of(npu_ir_common::read_array<int8_t>(placed).value()), expected) << inner;
  }
}

TEST(Lower, UnloweredFourBitValuesArePackedTwoAByte) {
  // Five values placed one a byte come back as three bytes, the last with a zero high half.
  npu_ir_common::BufferShape five;
  // The whole tensor is one row of five, an odd number, so that the last packed byte is only half
  // used.
  five.tail_shape.inner = {{npu_ir_common::AxisTag::new_label("w"), 5}};
  const npu_ir_common::Shape logical = npu_ir_common::StridedShape{{{npu_ir_common::AxisTag::new_label("w"), 5, 1}}, 0};
  // The decoded int4 type keeps a value in a byte of its own, hence five bytes for five values,
  // while the output's RawInt4 packs two into a byte.
  const TensorLikeMap map =
      map_of({tensor<uint8_t>(five, npu_ir_common::ElementType::int4_decoded_with_zero_point_and_scale(0, 1).value(),
                              {1, 2, 3, 4, 5}),
              TensorLike(logical, K::RawInt4)});
  // The values 1 and 2 become 0x21 with the earlier one in the low half, 3 and 4 become 0x43, and
  // 5 stands alone in 0x05.
  EXPECT_EQ(values_of<uint8_t>(calculate_inner(ir_op::Unlower{TensorIndex{0}, TensorIndex{1}}, map).value()),
            (std::vector<uint8_t>{0x21, 0x43, 0x05}));
}

}  // namespace
}  // namespace npu_executor_common
