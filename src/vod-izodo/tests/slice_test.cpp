/*
 * Checks slice_array against hand-computed elements and against reference_slice, a plain
 * element-by-element version built on resolve_slice. Most inputs are iota arrays, so a value
 * equals its row-major position: in shape {2, 3, 4, 5}, index (i, j, k, l) holds 60i + 20j + 5k +
 * l. Restrided supplies the same logical elements with other strides, and allows_row_copy tells
 * which requests qualify for row copies. Requests that must stop are run through panic_message,
 * which compares the exact text.
 */
#include "vod-izodo/slice.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "base/testing/panic_message.h"
#include "test_arrays.h"

namespace vod_izodo {
namespace {

using testing::elements_of;
using testing::iota_array;
using testing::Restrided;
using testing::shape_of;

using Slices = std::vector<AxisSlice>;
constexpr std::optional<int64_t> kToEnd = std::nullopt;

// Element (o0, ...) of the result is input element (first + o * step, ...), first being
// the start for a positive step and the end - 1 for a negative one.
base::NdArray<int> reference_slice(const base::NdArray<int>& input, const Slices& slices) {
  base::NdDims shape;
  std::vector<ResolvedSlice> ranges;
  for (size_t axis = 0; axis < input.rank(); ++axis) {
    ranges.push_back(resolve_slice(slices[axis], input.shape()[axis]));
    // The length is the range divided by the step size, rounded up: 1 to 8 by 3 gives (7 + 2) / 3
    // = 3. This needs a resolved end that is not below the start, also for requests whose start
    // lies past their end.
    const size_t magnitude = static_cast<size_t>(std::abs(ranges.back().step));
    shape.push_back((ranges.back().end - ranges.back().start + magnitude - 1) / magnitude);
  }
  base::NdArray<int> out = base::NdArray<int>::filled(shape).value();
  out.view().for_each_indexed([&](std::span<const size_t> index, int) {
    std::vector<size_t> source;
    for (size_t axis = 0; axis < index.size(); ++axis) {
      const ResolvedSlice& r = ranges[axis];
      // Runs only when no axis is empty, so end is at least 1 here. The arithmetic is signed
      // because a negative step walks down: 1 to 8 by -3 starts at 7 and reads 7, 4, 1.
      const auto first = static_cast<ptrdiff_t>(r.step > 0 ? r.start : r.end - 1);
      source.push_back(static_cast<size_t>(first + static_cast<ptrdiff_t>(index[axis]) * r.step));
    }
    out.set(index, input.get(source));
  });
  return out;
}

TEST(SliceArray, RowCopyAndGeneralPathsGiveTheSameElements) {
  const base::NdArray<int> input = iota_array<int>({2, 3, 4, 5});
  const Restrided<int> transposed(input, {2, 0, 3, 1});
  // Steps above 1 on the outer axes still allow row copies, as the last axis has step 1. The first
  // element is 0 + 0 + 5 + 1 = 6, and the last, from source index (1, 2, 3, 3), is 60 + 40 + 15 +
  // 3 = 118.
  const Slices slices{{0, 2, 1}, {0, 3, 2}, {1, 4, 2}, {1, 4, 1}};
  ASSERT_TRUE(allows_row_copy(slices));

  const base::NdArray<int> by_rows = slice_array(input.view(), slices);
  EXPECT_EQ(shape_of(by_rows), (std::vector<size_t>{2, 2, 2, 3}));
  EXPECT_EQ(by_rows.get({0, 0, 0, 0}), 6);
  EXPECT_EQ(by_rows.get({0, 0, 0, 2}), 8);
  EXPECT_EQ(by_rows.get({1, 1, 1, 2}), 118);
  EXPECT_EQ(slice_array(transposed.view, slices), by_rows);

  // An open end names the same range here, yet it rules out row copies, so equality shows that the
  // general path agrees.
  Slices open_end = slices;
  open_end[0].end = kToEnd;
  EXPECT_FALSE(allows_row_copy(open_end));
  EXPECT_EQ(slice_array(input.view(), open_end), by_rows);
  Slices fifth = slices;
  // The input has four axes, so a fifth slice is ignored, even one whose zero step would stop on a
  // real axis.
  fifth.push_back({7, 3, 0});
  EXPECT_EQ(slice_array(input.view(), fifth), by_rows);

  // Step 2 on the last axis takes positions 1 and 3 of the range 1 to 4, so the second element is
  // 8 instead of 7.
  Slices last_step_two = slices;
  last_step_two[3].step = 2;
  const base::NdArray<int> stepped = slice_array(input.view(), last_step_two);
  EXPECT_EQ(shape_of(stepped), (std::vector<size_t>{2, 2, 2, 2}));
  EXPECT_EQ(stepped.get({0, 0, 0, 1}), 8);
}

// Random requests with positive steps and a unit last step, on a row-major input (row
// copies) and on the same elements stored in another order (general path); every step
// sign on the general path against the reference.
TEST(SliceArray, BothPathsMatchTheReferenceOnRandomRequests) {
  // The fixed seed makes a failing round repeat on the next run.
  std::mt19937 random(17);
  std::uniform_int_distribution<size_t> extent(1, 5);
  for (int round = 0; round < 60; ++round) {
    const std::vector<size_t> shape{extent(random), extent(random), extent(random), extent(random)};
    const base::NdArray<int> input = iota_array<int>(shape);
    const Restrided<int> reversed(input, {3, 2, 1, 0});
    Slices rows;
    Slices any_step;
    for (size_t axis = 0; axis < 4; ++axis) {
      const auto length = static_cast<int64_t>(shape[axis]);
      // The upper bound is inclusive, so a start equal to the length, empty ranges and starts past
      // the end are all drawn.
      std::uniform_int_distribution<int64_t> position(0, length);
      std::uniform_int_distribution<int64_t> step(1, 3);
      const int64_t start = position(random);
      const int64_t end = position(random);
      rows.push_back({start, end, axis == 3 ? 1 : step(random)});
      // Even rounds express the start as a count from the end: with length 4, start 1 becomes -3,
      // which is the same position. Start 4 becomes 0 and so selects from the front; the reference
      // receives the same request, so the comparison still holds.
      any_step.push_back({start - (round % 2 == 0 ? length : 0), end, step(random) * (random() % 2 == 0 ? 1 : -1)});
    }
    ASSERT_TRUE(allows_row_copy(rows));
    const base::NdArray<int> expected = reference_slice(input, rows);
    EXPECT_EQ(slice_array(input.view(), rows), expected);
    EXPECT_EQ(slice_array(reversed.view, rows), expected);
    const base::NdArray<int> expected_any = reference_slice(input, any_step);
    EXPECT_EQ(slice_array(input.view(), any_step), expected_any);
    EXPECT_EQ(slice_array(reversed.view, any_step), expected_any);
  }
}

TEST(SliceArray, OneAxisWithCountsFromTheEndAndNegativeSteps) {
  const base::NdArray<int> line = iota_array<int>({10});
  // A negative start or end has the length added: -3 becomes 7, and -1 as an end becomes 9, which
  // leaves out the last element. A start equal to the length is valid and gives nothing, as does a
  // start past the end.
  const std::pair<AxisSlice, std::vector<int>> cases[] = {
      {{1, 8, 3}, {1, 4, 7}},
      {{1, 8, -3}, {7, 4, 1}},
      {{-3, kToEnd, 1}, {7, 8, 9}},
      {{2, -1, 2}, {2, 4, 6, 8}},
      {{5, 2, 1}, {}},
      {{10, kToEnd, 1}, {}},
      {{0, kToEnd, -1}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const auto& [slice, expected] : cases) {
    EXPECT_EQ(elements_of(slice_array(line.view(), std::span(&slice, 1))), expected);
  }
  // Rows 0 and 2, columns 1 and 2. The temporary input lives until the end of the full expression,
  // and the result owns its elements, so grid stays valid.
  const base::NdArray<int> grid = slice_array(iota_array<int>({3, 4}).view(), Slices{{0, kToEnd, 2}, {1, 3, 1}});
  EXPECT_EQ(shape_of(grid), (std::vector<size_t>{2, 2}));
  EXPECT_EQ(elements_of(grid), (std::vector<int>{1, 2, 9, 10}));
}

TEST(SliceArray, EmptyRangesGiveEmptyAxes) {
  const base::NdArray<int> input = iota_array<int>({2, 3, 4, 5});
  // An empty range has length 0 whatever the step, and the other axes keep their lengths.
  for (const int64_t step : {1, 2}) {
    const Slices slices{{0, 2, 1}, {1, 1, step}, {0, 4, 1}, {0, 5, 1}};
    EXPECT_EQ(shape_of(slice_array(input.view(), slices)), (std::vector<size_t>{2, 0, 4, 5}));
  }
}

TEST(SliceArray, StopsOnRangesOutsideTheAxis) {
  const base::NdArray<int> line = iota_array<int>({10});
  // The order of the checks is pinned too: start 11 with step 0 reports the start, not the step.
  // Start -11 becomes -1 on ten elements and stops with the same text as one past the end.
  const std::pair<AxisSlice, const char*> cases[] = {
      {{11, kToEnd, 1}, "assertion failed: start <= axis_len"},
      {{-11, kToEnd, 1}, "assertion failed: start <= axis_len"},
      {{0, 11, 1}, "assertion failed: end <= axis_len"},
      {{0, 5, 0}, "assertion failed: step != 0"},
      {{11, kToEnd, 0}, "assertion failed: start <= axis_len"},
  };
  for (const auto& [slice, message] : cases) {
    EXPECT_EQ(base::testing::panic_message([&] { slice_array(line.view(), std::span(&slice, 1)); }), message);
  }
  const base::NdArray<int> input = iota_array<int>({2, 3, 4, 5});
  // Too few slices stop at the first axis without one, unlike surplus slices, which are ignored.
  const Slices three{{0, 2, 1}, {0, 3, 1}, {0, 4, 1}};
  EXPECT_EQ(base::testing::panic_message([&] { slice_array(input.view(), three); }),
            "index out of bounds: the len is 3 but the index is 3");
  // A row-copy request reaching past an axis is checked, not copied from outside the input.
  const Slices past{{0, 3, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}};
  EXPECT_EQ(base::testing::panic_message([&] { slice_array(input.view(), past); }),
            "assertion failed: end <= axis_len");
  // Start -1 on the axis of length 2 is index 1, so the first element is 60 + 2 = 62.
  const Slices from_end{{-1, 2, 1}, {0, 3, 1}, {0, 4, 1}, {2, 5, 1}};
  EXPECT_EQ(slice_array(input.view(), from_end).get({0, 0, 0, 0}), 62);
}

// A step beyond the axis takes one position alone (the last for a negative step), on both
// paths.
TEST(SliceArray, StepsBeyondTheAxisTakeOnePosition) {
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  // The smallest int64_t has no positive counterpart in that type, and 2 + kLargest - 1 does not
  // fit it either, so these steps catch a length computed by plain negation or rounding up in
  // int64_t.
  constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();
  const base::NdArray<int> input = iota_array<int>({2, 3, 4, 5});
  const Slices by_rows{{0, 2, kLargest}, {1, 3, kLargest}, {1, 4, kLargest}, {0, 5, 1}};
  const base::NdArray<int> rows = slice_array(input.view(), by_rows);
  EXPECT_EQ(shape_of(rows), (std::vector<size_t>{1, 1, 1, 5}));
  EXPECT_EQ(elements_of(rows), (std::vector<int>{25, 26, 27, 28, 29}));
  // Negative steps take the last position of their range and the positive one its first: indices
  // 1, 0, 3 and 4.
  const Slices general{{0, 2, kSmallest}, {0, 3, kLargest}, {1, 4, kSmallest}, {0, 5, kSmallest}};
  EXPECT_EQ(elements_of(slice_array(input.view(), general)), (std::vector<int>{60 + 3 * 5 + 4}));
}

}  // namespace
}  // namespace vod_izodo
