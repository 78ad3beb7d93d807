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
  const Case cases[] = {
      {0, {4, 2, 3}, {0, 3, 1}},
      {1, {2, 4, 3}, {3, 0, 1}},
      {2, {2, 3, 4}, {3, 1, 0}},
  };
  for (const Case& c : cases) {
    base::NdView<int> view = matrix.view();
    insert_broadcast_axis(view, c.position, 4);
    EXPECT_EQ(shape_of(view), c.shape);
    EXPECT_EQ(strides_of(view), c.strides);
  }
  base::NdView<int> view = matrix.view();
  insert_broadcast_axis(view, 1, 2);
  EXPECT_EQ(elements_of(view), (std::vector<int>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));

  EXPECT_EQ(base::testing::panic_message([&] { insert_broadcast_axis(view, 4, 1); }),
            "insertion index (is 4) should be <= len (is 3)");
  EXPECT_EQ(shape_of(view), (std::vector<size_t>{2, 2, 3}));
}

TEST(InsertBroadcastAxis, ScalarsEmptyAxesAndReversedViews) {
  const base::NdArray<int> scalar = iota_array<int>({}, 9);
  base::NdView<int> repeated = scalar.view();
  insert_broadcast_axis(repeated, 0, 3);
  EXPECT_EQ(elements_of(repeated), (std::vector<int>{9, 9, 9}));

  base::NdView<int> empty = scalar.view();
  insert_broadcast_axis(empty, 0, 0);
  EXPECT_TRUE(empty.is_empty());

  const base::NdArray<int> row = iota_array<int>({3});
  base::NdView<int> reversed = row.view().slice(0, 0, 3, -1).value();
  insert_broadcast_axis(reversed, 0, 2);
  EXPECT_EQ(elements_of(reversed), (std::vector<int>{2, 1, 0, 2, 1, 0}));
}

TEST(SelectAxes, ReLaysAxesAndRefusesAnAxisPastTheRank) {
  const base::NdArray<int> cube = iota_array<int>({2, 3, 4});
  base::NdView<int> view = cube.view();
  select_axes(view, std::vector<size_t>{2, 0, 1});
  EXPECT_EQ(shape_of(view), (std::vector<size_t>{4, 2, 3}));
  EXPECT_EQ(strides_of(view), (std::vector<ptrdiff_t>{1, 12, 4}));
  select_axes(view, std::vector<size_t>{0, 1, 2});
  EXPECT_EQ(strides_of(view), (std::vector<ptrdiff_t>{1, 12, 4}));

  EXPECT_EQ(base::testing::panic_message([&] { select_axes(view, std::vector<size_t>{0, 3, 1}); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(RepeatAlongNewAxis, EverySliceAlongTheNewAxisIsTheInput) {
  const base::NdArray<int> matrix = iota_array<int>({2, 3});
  const base::NdArray<int> middle = repeat_along_new_axis(matrix, 1, 4);
  ASSERT_EQ(shape_of(middle), (std::vector<size_t>{2, 4, 3}));
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      for (size_t l = 0; l < 3; ++l) EXPECT_EQ(middle.get({i, j, l}), matrix.get({i, l}));
    }
  }
  EXPECT_EQ(shape_of(repeat_along_new_axis(matrix, 2, 4)), (std::vector<size_t>{2, 3, 4}));
  EXPECT_EQ(shape_of(repeat_along_new_axis(matrix, 0, 0)), (std::vector<size_t>{0, 2, 3}));
  EXPECT_EQ(base::testing::panic_message([&] { repeat_along_new_axis(matrix, 3, 4); }),
            "insertion index (is 3) should be <= len (is 2)");
}

}  // namespace
}  // namespace vod_izodo
