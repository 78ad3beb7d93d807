/*
 * Checks strided views over raw bytes and the arrays that own their elements, from validating a
 * layout to walking, slicing, permuting, broadcasting and reshaping it. A layout is a shape, one
 * signed stride per axis and a starting offset, with strides and offset counted in elements.
 * Layouts are checked against the buffer when a view is made, and the view operations then derive
 * new layouts over the same elements. Failures that depend on the layout or arguments come back as
 * NdError values compared field by field, while a bad index panics. Expected values are mostly
 * small enough to trace by hand.
 */
#include "base/ndarray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "base/testing/panic_message.h"

namespace base {
namespace {

// The extreme values drive the offset and size arithmetic to its limits, where an unchecked sum or
// product would wrap or be undefined.
constexpr ptrdiff_t kMaxStride = std::numeric_limits<ptrdiff_t>::max();
constexpr ptrdiff_t kMinStride = std::numeric_limits<ptrdiff_t>::min();
constexpr size_t kMaxSize = std::numeric_limits<size_t>::max();

std::vector<float> floats(std::initializer_list<float> values) { return values; }

// `values` stored from byte 1 of the returned buffer on, so every float is misaligned.
std::vector<std::byte> misaligned_floats(const std::vector<float>& values) {
  // One byte in front and three behind make the padding one whole float: six values take 1 + 24 +
  // 3 = 28 bytes.
  std::vector<std::byte> bytes(1 + values.size() * sizeof(float) + 3);
  std::memcpy(bytes.data() + 1, values.data(), values.size() * sizeof(float));
  return bytes;
}

// The span leaves out the padding at both ends, so a view over it has a capacity of exactly
// `floats` elements, and a layout reaching one element further is refused.
std::span<std::byte> from_byte_1(std::vector<std::byte>& bytes, size_t floats) {
  return std::span(bytes).subspan(1, floats * sizeof(float));
}

// Collects values in the view's logical order, last axis fastest, which differs from memory order
// once strides are permuted or negative. M lets it take read-only and writable views alike.
template <class T, bool M>
std::vector<T> elements_of(BasicNdView<T, M> view) {
  std::vector<T> out;
  view.for_each([&](T value) { out.push_back(value); });
  return out;
}

// An empty `error` means the layout must be accepted. `byte_length` counts bytes, whereas the
// layout and the numbers in OutOfBuffer count elements.
struct ExtentCase {
  const char* name;
  NdLayout layout;
  size_t byte_length;
  std::optional<NdError> error;
};

TEST(NdExtent, ChecksEveryReachableElementWithCheckedArithmetic) {
  // The reach of a layout is its offset plus (length - 1) * stride per axis, negative strides
  // lowering the lowest element and positive ones raising the highest. Shape {2, 3} with strides
  // {3, 1} reaches 1 * 3 + 2 * 1 = 5, so it needs 24 bytes; 23 hold only five whole floats. Length
  // 3 with stride -1 from offset 1 goes down to 1 - 2 = -1. A zero stride adds nothing however
  // long its axis, and a single empty axis makes even offset -5 valid, since no element is
  // reached.
  const ExtentCase cases[] = {
      {"row major fits exactly", {{2, 3}, {3, 1}, 0}, 24, std::nullopt},
      {"row major one byte short", {{2, 3}, {3, 1}, 0}, 23, nd_error::OutOfBuffer{0, 5, 5}},
      {"offset plus extent at the end", {{4}, {1}, 2}, 24, std::nullopt},
      {"offset plus extent past the end", {{4}, {1}, 3}, 24, nd_error::OutOfBuffer{3, 6, 6}},
      {"negative stride down to element 0", {{3}, {-1}, 2}, 12, std::nullopt},
      {"negative stride below element 0", {{3}, {-1}, 1}, 12, nd_error::OutOfBuffer{-1, 1, 3}},
      {"negative offset", {{1}, {1}, -1}, 12, nd_error::OutOfBuffer{-1, -1, 3}},
      {"zero stride", {{1000, 7}, {0, 0}, 2}, 12, std::nullopt},
      {"rank 0 reaches its offset", {{}, {}, 2}, 12, std::nullopt},
      {"rank 0 past the end", {{}, {}, 3}, 12, nd_error::OutOfBuffer{3, 3, 3}},
      {"shape product overflows size_t",
       {{size_t{1} << 32, size_t{1} << 32}, {0, 0}, 0},
       4,
       nd_error::ShapeOverflow{{size_t{1} << 32, size_t{1} << 32}, 4}},
      {"byte count overflows ptrdiff_t", {{kMaxSize / 4}, {0}, 0}, 4, nd_error::ShapeOverflow{{kMaxSize / 4}, 4}},
      {"huge stride times length", {{3}, {kMaxStride}, 0}, kMaxSize, nd_error::ExtentOverflow{0}},
      {"huge stride plus offset", {{2}, {kMaxStride}, 1}, kMaxSize, nd_error::ExtentOverflow{0}},
      {"huge stride on the second axis", {{1, 2}, {1, kMaxStride}, 1}, kMaxSize, nd_error::ExtentOverflow{1}},
      {"most negative stride", {{2}, {kMinStride}, 0}, kMaxSize, nd_error::OutOfBuffer{kMinStride, 0, kMaxSize / 4}},
      {"huge stride reaches past a huge buffer",
       {{2}, {kMaxStride / 4}, 0},
       kMaxSize / 2,
       nd_error::OutOfBuffer{0, kMaxStride / 4, kMaxSize / 8}},
      {"empty axis is always valid", {{0, kMaxSize}, {kMaxStride, kMinStride}, -5}, 0, std::nullopt},
      {"shape and strides of different rank", {{2, 3}, {1}, 0}, 24, nd_error::RankMismatch{2, 1}},
  };
  for (const ExtentCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With 4-byte floats the capacity is byte_length / 4 rounded down. ExtentOverflow names the
    // axis at which the sum stops fitting: {1, 2} with the largest stride on axis 1 and offset 1
    // passes axis 0, which adds 0, and fails on axis 1.
    const NdResult<void> result = check_extent(c.layout, sizeof(float), c.byte_length);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
}

TEST(NdError, TextsCarryTheOffendingValues) {
  const struct {
    NdError error;
    std::string_view display;
  } cases[] = {
      {nd_error::RankMismatch{2, 1}, "shape of rank 2 and strides of rank 1 differ in rank"},
      {nd_error::ShapeOverflow{{kMaxSize / 4}, 8},
       "element count of shape [4611686018427387903] with 8-byte elements overflows the address space"},
      {nd_error::ExtentOverflow{1}, "element offset overflows along axis 1"},
      {nd_error::OutOfBuffer{-1, 4, 6}, "layout reaches elements -1 to 4, outside the buffer of 6 elements"},
      {nd_error::AxisOutOfRange{2, 2}, "axis 2 out of range for rank 2"},
      {nd_error::SliceOutOfRange{3, 2, 5}, "slice range 3..2 out of the axis of length 5"},
      {nd_error::ZeroStep{1}, "slice step is zero on axis 1"},
      {nd_error::NotPermutation{{0, 0}, 2}, "axes [0, 0] are not a permutation of 2 axes"},
      {nd_error::NotBroadcastable{{2, 1}, {3, 3}}, "shape [2, 1] cannot be broadcast to [3, 3]"},
      {nd_error::NotContiguous{{3, 2}, {1, 3}}, "layout of shape [3, 2] and strides [1, 3] is not contiguous"},
      {nd_error::SizeMismatch{4, 3}, "element count 3 differs from 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.display);
  // The rendering is the record's, the same through fmt and debug_string.
  const NdError error = nd_error::OutOfBuffer{-1, 4, 6};
  // The debug form names the record and its fields, unlike the sentence that `{}` gives, so both
  // renderings are pinned separately.
  EXPECT_EQ(fmt::format("{:?}", error), "OutOfBuffer { lowest: -1, highest: 4, capacity: 6 }");
  EXPECT_EQ(debug_string(error), fmt::format("{:?}", error));
}

TEST(NdView, ReadsZeroAndNegativeStridesOnAMisalignedBase) {
  std::vector<std::byte> bytes = misaligned_floats({0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f});
  const std::span<const std::byte> data = from_byte_1(bytes, 6);

  // Rows reversed, each row read twice through a zero stride, columns reversed.
  auto view = NdView<float>::over_bytes(data, NdLayout{{2, 2, 3}, {-3, 0, -1}, 5});
  ASSERT_TRUE(view.has_value());
  // Index {0, 0, 0} is element 5 and the last axis steps down through 4 and 3. The middle axis has
  // stride 0 and repeats that row; the first axis then moves by -3 to start at element 2.
  EXPECT_EQ(elements_of(*view), floats({5.5f, 4.5f, 3.5f, 5.5f, 4.5f, 3.5f,  //
                                        2.5f, 1.5f, 0.5f, 2.5f, 1.5f, 0.5f}));
  EXPECT_EQ(view->get({1, 1, 0}), 2.5f);
  // Copying writes the repeated rows out in full, 12 elements from 6 stored ones. Element 3 of the
  // copy is index {0, 1, 0}, the start of the repeated row, hence 5.5 again.
  EXPECT_EQ(NdArray<float>::copy_of(*view).elements()[3], 5.5f);

  // Moving the offset from 5 to 4 makes the last index reach 4 - 3 - 2 = -1.
  EXPECT_EQ(NdView<float>::over_bytes(data, NdLayout{{2, 3}, {-3, -1}, 4}).error(),
            NdError(nd_error::OutOfBuffer{-1, 4, 6}));
}

TEST(NdView, WritesThroughAMisalignedBase) {
  std::vector<std::byte> bytes = misaligned_floats(std::vector<float>(6, 0.0f));
  auto matrix = NdViewMut<float>::over_bytes(from_byte_1(bytes, 6), NdLayout{{2, 3}, {3, 1}, 0});
  ASSERT_TRUE(matrix.has_value());
  // The slice keeps axis 1 with length 1, so the column has shape {2, 1} and the fill touches
  // elements 1 and 4, stepping over the rest of each row.
  auto column = matrix->slice(1, 1, 2);
  ASSERT_TRUE(column.has_value());
  column->fill(7.0f);
  matrix->set({1, 2}, -1.0f);

  std::vector<float> stored(6);
  // The floats are copied out bytewise because they may not be read through a float pointer at a
  // misaligned address.
  std::memcpy(stored.data(), bytes.data() + 1, sizeof(float) * 6);
  EXPECT_EQ(stored, floats({0, 7, 0, 0, 7, -1}));
  // Byte 0 lies just before the span, so a write that slipped ahead of the base would show here.
  EXPECT_EQ(bytes[0], std::byte{0});
}

TEST(NdView, BoolElementsFromOutsideBytesReadAsTruth) {
  // Byte 2 is not a valid bool representation, so reading it as a bool object would be undefined.
  // The view has to derive the truth value from the byte instead, nonzero being true.
  const std::byte bytes[] = {std::byte{0}, std::byte{2}, std::byte{1}};
  auto view = NdView<bool>::over_bytes(bytes, row_major_layout({3}));
  ASSERT_TRUE(view.has_value());
  const NdArray<bool> copy = NdArray<bool>::copy_of(*view);
  EXPECT_EQ(std::vector<bool>(copy.elements().begin(), copy.elements().end()), (std::vector<bool>{false, true, true}));
}

TEST(NdView, IndexOutOfBoundsPanics) {
  const NdArray<int> array = *NdArray<int>::filled({2, 3});
  try {
    (void)array.get({1, 3});
    FAIL() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "index out of bounds: the len is 3 but the index is 3");
  }
  // An index of the wrong rank is stopped by its own assertion, with a message apart from the
  // range check above.
  EXPECT_EQ(base::testing::panic_message([&] { (void)array.get({1}); }),
            "assertion `left == right` failed: index rank differs from the view's rank\n  left: 1\n right: 2");
}

TEST(NdWalk, VisitsIndicesInRowMajorOrder) {
  const NdArray<int> array = *NdArray<int>::from_elements({2, 3}, std::vector{0, 1, 2, 3, 4, 5});
  // The transposed view has shape {3, 2} and strides {1, 3}: index {0, 1} reads element 3, index
  // {1, 0} element 1.
  const auto transposed = *array.view().permute({1, 0});

  std::vector<std::vector<size_t>> indices;
  std::vector<int> values;
  transposed.for_each_indexed([&](std::span<const size_t> index, int value) {
    // The span does not own its indices, so they are copied before the callback returns.
    indices.emplace_back(index.begin(), index.end());
    values.push_back(value);
  });
  EXPECT_EQ(indices, (std::vector<std::vector<size_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}));
  EXPECT_EQ(values, (std::vector{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(elements_of(transposed), values);
}

struct CoalesceCase {
  const char* name;
  NdLayout layout;
  NdLayout merged;
};

TEST(NdWalk, CoalescesContiguousAxesAndWalksTheSameOffsets) {
  // An axis merges with the next inner one when its stride equals the inner length times the inner
  // stride. For {2, 3, 4} with {12, 4, 1}, 4 * 1 = 4 and 3 * 4 = 12, so all three become one axis
  // of 24. Rows of a wider matrix stay apart, as 6 is not 3 * 1. Length-1 axes drop out whatever
  // their stride, and an empty layout becomes one axis of length 0.
  const CoalesceCase cases[] = {
      {"contiguous", {{2, 3, 4}, {12, 4, 1}, 0}, {{24}, {1}, 0}},
      {"length-1 axis with any stride", {{2, 1, 3}, {3, 99, 1}, 0}, {{6}, {1}, 0}},
      {"transposed", {{3, 2}, {1, 3}, 0}, {{3, 2}, {1, 3}, 0}},
      {"broadcast", {{4, 5}, {0, 0}, 1}, {{20}, {0}, 1}},
      {"rows of a wider matrix", {{2, 3}, {6, 1}, 1}, {{2, 3}, {6, 1}, 1}},
      {"reversed contiguous", {{2, 3}, {-3, -1}, 5}, {{6}, {-1}, 5}},
      {"inner pair merges, outer stays", {{2, 3, 4}, {24, 4, 1}, 0}, {{2, 12}, {24, 1}, 0}},
      {"all length 1", {{1, 1}, {5, 7}, 3}, {{}, {}, 3}},
      {"empty", {{3, 0}, {1, 1}, 2}, {{0}, {1}, 2}},
  };
  for (const CoalesceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coalesce_axes(c.layout), c.merged);

    std::vector<ptrdiff_t> merged_walk;
    // Each run is expanded to its single offsets, so the comparison below covers their order as
    // well as their set.
    for_each_run(c.layout, [&](ptrdiff_t first, size_t length, ptrdiff_t stride) {
      for (size_t i = 0; i < length; ++i) merged_walk.push_back(first + ptrdiff_t(i) * stride);
    });
    std::vector<ptrdiff_t> plain_walk;
    for_each_index(c.layout, [&](std::span<const size_t>, ptrdiff_t offset) { plain_walk.push_back(offset); });
    EXPECT_EQ(merged_walk, plain_walk);
    // Without this count, two walks that both skipped elements would still agree.
    EXPECT_EQ(plain_walk.size(), c.layout.element_count());
  }
}

TEST(NdView, SlicesWithPositiveAndNegativeSteps) {
  const NdArray<int> array = *NdArray<int>::from_elements({2, 5}, std::vector{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  struct Case {
    size_t start, end;
    ptrdiff_t step;
    std::vector<int> first_row;
  };
  // A negative step starts at the last element of the range and goes down: 1..4 by -2 gives 3,
  // then 1. A step longer than the range keeps just the starting element. kMinStride has no
  // positive counterpart in ptrdiff_t, so a plain negation of the step would overflow.
  const Case cases[] = {
      {0, 5, 2, {0, 2, 4}}, {1, 5, 3, {1, 4}}, {0, 5, -1, {4, 3, 2, 1, 0}}, {1, 4, -2, {3, 1}}, {2, 2, 1, {}},
      {0, 5, 7, {0}},       {0, 5, -7, {4}},   {3, 5, kMinStride, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end << " step " << c.step);
    auto sliced = array.view().slice(1, c.start, c.end, c.step);
    ASSERT_TRUE(sliced.has_value());
    // Taking row 0 alone allows a short expected list; the size check that follows covers both
    // rows.
    EXPECT_EQ(elements_of(*sliced->slice(0, 0, 1)), c.first_row);
    EXPECT_EQ(sliced->size(), c.first_row.size() * 2);
  }
  EXPECT_EQ(array.view().slice(1, 0, 5, 0).error(), NdError(nd_error::ZeroStep{1}));
  EXPECT_EQ(array.view().slice(1, 3, 2).error(), NdError(nd_error::SliceOutOfRange{3, 2, 5}));
  EXPECT_EQ(array.view().slice(1, 0, 6).error(), NdError(nd_error::SliceOutOfRange{0, 6, 5}));
  EXPECT_EQ(array.view().slice(2, 0, 1).error(), NdError(nd_error::AxisOutOfRange{2, 2}));
}

TEST(NdView, PermuteChecksForAPermutation) {
  const NdArray<int> array = *NdArray<int>::filled({2, 3, 4});
  const auto permuted = array.view().permute({2, 0, 1});
  ASSERT_TRUE(permuted.has_value());
  EXPECT_EQ(std::vector(permuted->shape().begin(), permuted->shape().end()), (std::vector<size_t>{4, 2, 3}));
  // The row-major strides of {2, 3, 4} are {12, 4, 1}, and axis i of the result takes shape and
  // stride from axes[i], so {2, 0, 1} gives {1, 12, 4}.
  EXPECT_EQ(std::vector(permuted->strides().begin(), permuted->strides().end()), (std::vector<ptrdiff_t>{1, 12, 4}));
  // The bad lists are a repeated axis, an axis past the rank, one too few and one too many.
  for (const std::vector<size_t>& axes : {std::vector<size_t>{0, 0, 1}, {0, 1, 3}, {0, 1}, {0, 1, 2, 3}}) {
    EXPECT_EQ(array.view().permute(axes).error(), NdError(nd_error::NotPermutation{axes, 3}));
  }
}

TEST(NdView, BroadcastsWithZeroStrides) {
  const NdArray<int> column = *NdArray<int>::from_elements({2, 1}, std::vector{1, 2});
  const auto wide = column.view().broadcast_to({2, 2, 3});
  ASSERT_TRUE(wide.has_value());
  // Shapes are aligned at their last axis: {2, 1} matches the trailing {2, 3}. The stretched
  // length-1 axis and the added leading axis both get stride 0, so two stored values read as
  // twelve.
  EXPECT_EQ(elements_of(*wide), (std::vector{1, 1, 1, 2, 2, 2, 1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(wide->strides()[0], 0);

  EXPECT_EQ(column.view().broadcast_to({3, 3}).error(), NdError(nd_error::NotBroadcastable{{2, 1}, {3, 3}}));
  EXPECT_EQ(column.view().broadcast_to({2}).error(), NdError(nd_error::NotBroadcastable{{2, 1}, {2}}));
  // The shape is compatible and its element count still fits size_t; it is the byte count, four
  // times that, which overflows.
  EXPECT_EQ(column.view().broadcast_to({kMaxSize / 2, 2, 1}).error(),
            NdError(nd_error::ShapeOverflow{{kMaxSize / 2, 2, 1}, sizeof(int)}));
}

TEST(NdView, ReshapesOnlyContiguousViews) {
  const NdArray<int> array = *NdArray<int>::from_elements({2, 3}, std::vector{0, 1, 2, 3, 4, 5});
  const auto reshaped = array.view().reshape({3, 1, 2});
  ASSERT_TRUE(reshaped.has_value());
  EXPECT_EQ(reshaped->get({2, 0, 1}), 5);

  // Being contiguous is enough; a view that starts in the middle of its buffer can be reshaped
  // too.
  const auto tail = *array.view().slice(0, 1, 2);  // one contiguous row at offset 3
  EXPECT_EQ(elements_of(*tail.reshape({3})), (std::vector{3, 4, 5}));

  EXPECT_EQ(array.view().permute({1, 0})->reshape({6}).error(), NdError(nd_error::NotContiguous{{3, 2}, {1, 3}}));
  EXPECT_EQ(array.view().reshape({4}).error(), NdError(nd_error::SizeMismatch{6, 4}));
  // Here the element count itself overflows, and reshape reports it with an element size of 1
  // instead of sizeof(int).
  EXPECT_EQ(array.view().reshape({kMaxSize, 2}).error(), NdError(nd_error::ShapeOverflow{{kMaxSize, 2}, 1}));
}

TEST(NdArray, ChecksItsElementCount) {
  EXPECT_EQ(NdArray<double>::filled({kMaxSize / 4}).error(), NdError(nd_error::ShapeOverflow{{kMaxSize / 4}, 8}));
  EXPECT_EQ(NdArray<int>::from_elements({2, 2}, std::vector{1, 2, 3}).error(), NdError(nd_error::SizeMismatch{4, 3}));
  // The zero axis makes the count 0, although the product of the other two lengths alone would
  // overflow.
  const NdArray<int> empty = *NdArray<int>::filled({0, kMaxSize, kMaxSize});
  EXPECT_EQ(empty.size(), 0u);
  empty.view().for_each([](int) { FAIL(); });
}

}  // namespace
}  // namespace base
