#include "vod-izodo/indexer.h"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <vector>

#include "base/testing/panic_message.h"

namespace vod_izodo {
namespace {

using Offsets = std::vector<ptrdiff_t>;

Offsets drain(OffsetIterator& offsets) {
  Offsets out;
  while (const std::optional<ptrdiff_t> offset = offsets.next()) out.push_back(*offset);
  EXPECT_FALSE(offsets.next().has_value());
  return out;
}

template <size_t N>
Offsets drain(RankedWalk<N>& walk) {
  Offsets out;
  while (const std::optional<ptrdiff_t> offset = walk.next()) out.push_back(*offset);
  EXPECT_FALSE(walk.next().has_value());
  return out;
}

struct WalkCase {
  const char* name;
  ptrdiff_t base;
  std::vector<size_t> shape;
  std::vector<ptrdiff_t> strides;
  Offsets expected;
};

TEST(Indexer, FixedAndDynamicWalksHandOutTheSameRowMajorOffsets) {
  constexpr ptrdiff_t kMax = std::numeric_limits<ptrdiff_t>::max();
  const WalkCase cases[] = {
      {"rank 0 yields the base once", 7, {}, {}, {7}},
      {"unit axes yield one offset", 0, {1, 1}, {5, 9}, {0}},
      {"row major", 0, {2, 3}, {3, 1}, {0, 1, 2, 3, 4, 5}},
      {"column major", 0, {2, 3}, {1, 2}, {0, 2, 4, 1, 3, 5}},
      {"negative stride from a base", 2, {3}, {-1}, {2, 1, 0}},
      {"offsets below zero are handed out", 0, {2}, {-3}, {0, -3}},
      {"zero stride repeats offsets", 0, {2, 2}, {0, 1}, {0, 1, 0, 1}},
      {"start offset shifts every offset", 5, {2, 3}, {10, 1}, {5, 6, 7, 15, 16, 17}},
      {"an inner axis of length 0 yields nothing", 4, {2, 0, 3}, {0, 3, 1}, {}},
      {"an outer axis of length 0 yields nothing", 4, {0, 5}, {5, 1}, {}},
      {"offsets wrap", 2, {2}, {kMax}, {2, std::numeric_limits<ptrdiff_t>::min() + 1}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Indexer dynamic(c.base, c.shape, c.strides);
    EXPECT_EQ(drain(dynamic), c.expected);
    with_indexer(c.base, c.shape, c.strides, [&](auto walk) { EXPECT_EQ(drain(walk), c.expected); });
    if (c.base == 0) {
      EXPECT_EQ(drain(*boxed_indexer(c.shape, c.strides)), c.expected);
    }
  }
}

TEST(Indexer, RankTwelveFixedWalkEqualsTheDynamicWalkAndRankThirteenIsBoxed) {
  for (const size_t rank : {size_t{12}, size_t{13}}) {
    SCOPED_TRACE(rank);
    std::vector<size_t> shape(rank, 2);
    shape[3] = 3;
    shape[rank - 1] = 1;
    std::vector<ptrdiff_t> strides(rank);
    for (size_t i = 0; i < rank; ++i) strides[i] = static_cast<ptrdiff_t>(i % 2 == 0 ? 1 << i : -(3 << i));

    Indexer dynamic(11, shape, strides);
    const Offsets expected = drain(dynamic);
    ASSERT_EQ(expected.size(), size_t{3} << (rank - 2));
    with_indexer(11, shape, strides, [&]<size_t N>(RankedWalk<N> walk) {
      EXPECT_EQ(N, rank == 12 ? size_t{12} : kDynamicRank);
      EXPECT_EQ(drain(walk), expected);
    });
    Offsets shifted = drain(*boxed_indexer(shape, strides));
    for (ptrdiff_t& offset : shifted) offset += 11;
    EXPECT_EQ(shifted, expected);
  }
}

TEST(Indexer, StepReportsTheOutermostMovedAxisAndResetStartsOver) {
  Indexer walk(3, std::vector<size_t>{2, 3}, std::vector<ptrdiff_t>{3, 1});
  std::vector<size_t> moved;
  for (int i = 0; i < 6; ++i) moved.push_back(walk.step());
  EXPECT_EQ(moved, (std::vector<size_t>{1, 1, 0, 1, 1, 0}));
  EXPECT_TRUE(walk.is_done());
  walk.reset();
  EXPECT_EQ(walk.offset(), 3);
  EXPECT_EQ(drain(walk), (Offsets{3, 4, 5, 6, 7, 8}));
}

TEST(Indexer, AdvanceByAndNthCountTheStepsNotTaken) {
  auto offsets = boxed_indexer(std::vector<size_t>{2, 3}, std::vector<ptrdiff_t>{10, 1});
  EXPECT_EQ(offsets->size_hint(), (SizeHint{0, std::nullopt}));
  EXPECT_EQ(offsets->advance_by(0), 0U);
  EXPECT_EQ(offsets->nth(0), 0);
  EXPECT_EQ(offsets->nth(1), 2);
  EXPECT_EQ(offsets->advance_by(10), 7U);
  EXPECT_EQ(offsets->next(), std::nullopt);

  auto scalar = boxed_indexer({}, {});
  EXPECT_EQ(scalar->nth(1), std::nullopt);
}

TEST(Indexer, ShapeAndStridesOfDifferentLengthsStopAtEveryRank) {
  const std::vector<ptrdiff_t> two_strides{1, 1};
  EXPECT_EQ(base::testing::panic_message([&] { boxed_indexer(std::vector<size_t>{2}, two_strides); }),
            "sequences walked in lock-step differ in length: 1 and 2");
  const std::vector<size_t> wide(13, 1);
  EXPECT_EQ(base::testing::panic_message([&] { boxed_indexer(wide, two_strides); }),
            "assertion `left == right` failed\n  left: 13\n right: 2");
  EXPECT_EQ(base::testing::panic_message([&] { coalesce_axes(std::vector<size_t>{2}, two_strides); }),
            "sequences walked in lock-step differ in length: 1 and 2");
}

struct CoalesceCase {
  std::vector<size_t> shape;
  std::vector<ptrdiff_t> strides;
  std::vector<size_t> merged_shape;
  std::vector<ptrdiff_t> merged_strides;
};

TEST(CoalesceAxes, MergesOnlyAnAxisWithTheRunInsideIt) {
  // clang-format off
  const CoalesceCase cases[] = {
      {{2, 3, 4}, {12, 4, 1}, {24}, {1}},
      {{2, 1, 3}, {3, 100, 1}, {6}, {1}},
      {{2, 3}, {1, 2}, {2, 3}, {1, 2}},
      {{1, 1}, {4, 4}, {}, {}},
      {{0, 5}, {5, 1}, {0}, {1}},
      {{4, 2, 3}, {6, 0, 2}, {4, 2, 3}, {6, 0, 2}},
  };
  // clang-format on
  for (const CoalesceCase& c : cases) {
    const auto [shape, strides] = coalesce_axes(c.shape, c.strides);
    EXPECT_EQ(std::vector<size_t>(shape.begin(), shape.end()), c.merged_shape);
    EXPECT_EQ(std::vector<ptrdiff_t>(strides.begin(), strides.end()), c.merged_strides);
    if (std::reduce(c.shape.begin(), c.shape.end(), size_t{1}, std::multiplies<>()) != 0) {
      EXPECT_EQ(drain(*boxed_indexer(shape, strides)), drain(*boxed_indexer(c.shape, c.strides)));
    }
  }
  EXPECT_EQ(drain(*array_offsets(base::NdLayout{{2, 3}, {1, 2}, 4})), (Offsets{4, 6, 8, 5, 7, 9}));
}

TEST(AxisOffsetAdapter, WrapsOneAxisAroundEachOuterOffset) {
  const uint16_t table[] = {0, 7, 9};
  auto by_table = axis_offset_adapter(single_offset(100), 1, 3, {table, 0, true});
  EXPECT_EQ(by_table->size_hint(), (SizeHint{2, 2}));
  EXPECT_EQ(drain(*by_table), (Offsets{107, 109}));

  auto nested = axis_offset_adapter(axis_offset_adapter(single_offset(5), 0, 2, {{}, 10, false}), 0, 3, {{}, 1, false});
  EXPECT_EQ(nested->size_hint(), (SizeHint{6, 6}));
  EXPECT_EQ(nested->next(), 5);
  EXPECT_EQ(nested->size_hint(), (SizeHint{5, 5}));
  EXPECT_EQ(drain(*nested), (Offsets{6, 7, 15, 16, 17}));

  EXPECT_EQ(drain(*axis_offset_adapter(single_offset(5), 2, 2, {{}, 1, false})), Offsets{});
  EXPECT_EQ(drain(*axis_offset_adapter(single_offset(std::nullopt), 0, 2, {{}, 1, false})), Offsets{});
  auto unbounded = axis_offset_adapter(boxed_indexer({}, {}), 0, 2, {{}, 1, false});
  EXPECT_EQ(unbounded->size_hint(), (SizeHint{0, std::nullopt}));
  EXPECT_EQ(unbounded->advance_by(5), 3U);

  auto past_table = axis_offset_adapter(single_offset(0), 0, 4, {table, 0, true});
  EXPECT_EQ(base::testing::panic_message([&] { drain(*past_table); }),
            "index out of bounds: the len is 3 but the index is 3");
}

}  // namespace
}  // namespace vod_izodo
