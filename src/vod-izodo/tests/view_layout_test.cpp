/*
 * Checks the in-place layout changes, the offset walk and the array repeat built on them. Inputs
 * are mostly iota arrays, so a value shows which stored element a view reaches. Shapes and strides
 * are compared as well as elements, because different layouts can list the same elements. Where a
 * call stops or returns an error, several tests also check that the view kept its layout.
 */
#include "vod-izodo/view_layout.h"

#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "test_arrays.h"

namespace vod_izodo {
namespace {

using testing::elements_of;
using testing::iota_array;
using testing::shape_of;

std::vector<ptrdiff_t> strides_of(const base::NdView<int>& view) {
  return {view.strides().begin(), view.strides().end()};
}

TEST(InsertBroadcastAxis, AddsAStrideZeroAxisAtThePosition) {
  const base::NdArray<int> matrix = iota_array<int>({2, 3});
  struct Case {
    size_t position;
    std::vector<size_t> shape;
    std::vector<ptrdiff_t> strides;
  };
  // Data of shape {2, 3} has strides {3, 1}; the new axis adds a 0 at its position. For position 1
  // the view is first broadcast to {4, 2, 3}, then permuted by {1, 0, 2} into {2, 4, 3}.
  const Case cases[] = {
      {0, {4, 2, 3}, {0, 3, 1}},
      {1, {2, 4, 3}, {3, 0, 1}},
      {2, {2, 3, 4}, {3, 1, 0}},
  };
  for (const Case& c : cases) {
    // Insertion changes the view itself, so every case starts from a fresh one.
    base::NdView<int> view = matrix.view();
    insert_broadcast_axis(view, c.position, 4);
    EXPECT_EQ(shape_of(view), c.shape);
    EXPECT_EQ(strides_of(view), c.strides);
  }
  base::NdView<int> view = matrix.view();
  insert_broadcast_axis(view, 1, 2);
  // A length-2 axis between rows and columns makes each row appear twice in succession.
  EXPECT_EQ(elements_of(view), (std::vector<int>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));

  // The view already has three axes from the insertion above, so position 3 would append and 4 is
  // the first to be refused.
  EXPECT_EQ(base::testing::panic_message([&] { insert_broadcast_axis(view, 4, 1); }),
            "insertion index (is 4) should be <= len (is 3)");
  EXPECT_EQ(shape_of(view), (std::vector<size_t>{2, 2, 3}));
}

TEST(InsertBroadcastAxis, ScalarsEmptyAxesAndReversedViews) {
  // An empty shape still holds one element, here 9. Position 0 equals the rank, so it is the
  // append case.
  const base::NdArray<int> scalar = iota_array<int>({}, 9);
  base::NdView<int> repeated = scalar.view();
  insert_broadcast_axis(repeated, 0, 3);
  EXPECT_EQ(elements_of(repeated), (std::vector<int>{9, 9, 9}));

  base::NdView<int> empty = scalar.view();
  insert_broadcast_axis(empty, 0, 0);
  EXPECT_TRUE(empty.is_empty());

  const base::NdArray<int> row = iota_array<int>({3});
  // Step -1 gives a negative stride, which insertion accepts although remove_view_axis stops on
  // it.
  base::NdView<int> reversed = row.view().slice(0, 0, 3, -1).value();
  insert_broadcast_axis(reversed, 0, 2);
  EXPECT_EQ(elements_of(reversed), (std::vector<int>{2, 1, 0, 2, 1, 0}));
}

TEST(RemoveViewAxis, KeepsIndexZeroAlongTheAxis) {
  const base::NdArray<int> cube = iota_array<int>({2, 3, 4});
  base::NdView<int> middle = cube.view();
  // Strides {12, 4, 1} lose the middle entry. The last element still reached is 12 + 3 = 15, so
  // the rebuilt view spans 16 elements.
  ASSERT_TRUE(remove_view_axis(middle, 1));
  EXPECT_EQ(shape_of(middle), (std::vector<size_t>{2, 4}));
  EXPECT_EQ(strides_of(middle), (std::vector<ptrdiff_t>{12, 1}));
  EXPECT_EQ(elements_of(middle), (std::vector<int>{0, 1, 2, 3, 12, 13, 14, 15}));

  // A broadcast axis goes without losing a distinct element; a shifted first element stays.
  base::NdView<int> rows = cube.view().slice(1, 1, 3).value();
  insert_broadcast_axis(rows, 1, 1);
  ASSERT_TRUE(remove_view_axis(rows, 1));
  EXPECT_EQ(shape_of(rows), (std::vector<size_t>{2, 2, 4}));
  EXPECT_EQ(elements_of(rows)[0], 4);
  base::NdView<int> last = cube.view();
  // Axes go from last to first so that the remaining indices stay valid. With none left, the view
  // is a scalar on element 0.
  ASSERT_TRUE(remove_view_axis(last, 2));
  ASSERT_TRUE(remove_view_axis(last, 1));
  ASSERT_TRUE(remove_view_axis(last, 0));
  EXPECT_EQ(last.rank(), 0U);
  EXPECT_EQ(elements_of(last), (std::vector<int>{0}));

  base::NdView<int> view = cube.view();
  EXPECT_EQ(base::testing::panic_message([&] { (void)remove_view_axis(view, 3); }),
            "removal index (is 3) should be < len (is 3)");
  // The reversed axis is 2 and the one to remove is 0: a negative stride on any axis stops the
  // call.
  base::NdView<int> reversed = cube.view().slice(2, 0, 4, -1).value();
  EXPECT_EQ(base::testing::panic_message([&] { (void)remove_view_axis(reversed, 0); }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  // A zero-length axis is reported through the result instead of a stop, and the view keeps its
  // shape.
  base::NdView<int> empty = cube.view().slice(1, 0, 0).value();
  EXPECT_EQ(remove_view_axis(empty, 1).error().message(), "axis 1 of length 0 has no element to keep");
  EXPECT_EQ(shape_of(empty), (std::vector<size_t>{2, 0, 4}));
}

// Turns the relative offsets into absolute ones by adding the first element's. Taking exactly
// view.size() of them relies on the iterator yielding at least that many.
std::vector<ptrdiff_t> offsets_of(const base::NdView<int>& view) {
  auto [offsets, first] = view_offset_iterator(view);
  std::vector<ptrdiff_t> walked;
  for (size_t k = 0; k < view.size(); ++k) walked.push_back(first + offsets->next().value());
  return walked;
}

TEST(ViewOffsetIterator, WalksRowMajorOverCoalescedAxes) {
  const base::NdArray<int> grid = iota_array<int>({4, 6});
  const base::NdView<int> whole = grid.view();
  // On iota data the absolute offsets equal the element values. The first case starts at 4 and
  // jumps by 12 between its two runs, the second is the single element 3 * 6 + 5, and the third
  // walks back from 5 with stride -1.
  const struct {
    base::NdView<int> view;
    std::vector<ptrdiff_t> offsets;
  } cases[] = {
      {whole.reshape({2, 3, 4}).value().slice(1, 1, 2).value(), {4, 5, 6, 7, 16, 17, 18, 19}},
      {whole.slice(1, 5, 6).value().slice(0, 3, 4).value(), {23}},
      {whole.slice(0, 0, 1).value().slice(1, 0, 6, -1).value(), {5, 4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(offsets_of(c.view), c.offsets);
  // Cuts row 0 to three elements, drops its length-1 axis and adds a stride-0 one, so the same
  // three offsets are walked twice.
  base::NdView<int> repeated = whole.slice(0, 0, 1).value().slice(1, 0, 3).value();
  ASSERT_TRUE(remove_view_axis(repeated, 0));
  insert_broadcast_axis(repeated, 0, 2);
  EXPECT_EQ(offsets_of(repeated), (std::vector<ptrdiff_t>{0, 1, 2, 0, 1, 2}));
  // A transposed [3, 2] view of [2, 3] data.
  const base::NdArray<int> matrix = iota_array<int>({2, 3});
  EXPECT_EQ(offsets_of(matrix.view().permute({1, 0}).value()), (std::vector<ptrdiff_t>{0, 3, 1, 4, 2, 5}));
}

TEST(SelectAxes, ReLaysAxesAndRefusesAnAxisPastTheRank) {
  const base::NdArray<int> cube = iota_array<int>({2, 3, 4});
  base::NdView<int> view = cube.view();
  select_axes(view, std::vector<size_t>{2, 0, 1});
  EXPECT_EQ(shape_of(view), (std::vector<size_t>{4, 2, 3}));
  EXPECT_EQ(strides_of(view), (std::vector<ptrdiff_t>{1, 12, 4}));
  // The list refers to the view's current axes, not those of the array, so the identity list
  // changes nothing.
  select_axes(view, std::vector<size_t>{0, 1, 2});
  EXPECT_EQ(strides_of(view), (std::vector<ptrdiff_t>{1, 12, 4}));

  // Indices are checked before the view is permuted, so the bad one stops the call with this text.
  EXPECT_EQ(base::testing::panic_message([&] { select_axes(view, std::vector<size_t>{0, 3, 1}); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(RepeatAlongNewAxis, EverySliceAlongTheNewAxisIsTheInput) {
  const base::NdArray<int> matrix = iota_array<int>({2, 3});
  const base::NdArray<int> middle = repeat_along_new_axis(matrix, 1, 4);
  ASSERT_EQ(shape_of(middle), (std::vector<size_t>{2, 4, 3}));
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      // Index j must not affect the value.
      for (size_t l = 0; l < 3; ++l) EXPECT_EQ(middle.get({i, j, l}), matrix.get({i, l}));
    }
  }
  EXPECT_EQ(shape_of(repeat_along_new_axis(matrix, 2, 4)), (std::vector<size_t>{2, 3, 4}));
  // A count of 0 still inserts the axis, giving an empty array with the other lengths kept.
  EXPECT_EQ(shape_of(repeat_along_new_axis(matrix, 0, 0)), (std::vector<size_t>{0, 2, 3}));
  EXPECT_EQ(base::testing::panic_message([&] { repeat_along_new_axis(matrix, 3, 4); }),
            "insertion index (is 3) should be <= len (is 2)");
}

}  // namespace
}  // namespace vod_izodo
