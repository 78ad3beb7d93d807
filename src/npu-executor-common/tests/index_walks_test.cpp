// Offsets from per-group linear indices (DivisorIndexer, and DivisorOffsets along a walk), the
// odometer over index ranges (MultiProduct) and the stepped walk of both (DivisorWalk).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "npu-executor-common/routines/divisor_indexer.h"
#include "npu-executor-common/routines/divisor_walk.h"
#include "npu-executor-common/routines/multi_product.h"

namespace npu_executor_common {
namespace {

using IndexValues = std::vector<uint64_t>;

std::string offset_outcome(const base::Result<uint64_t, base::Report>& offset) {
  return offset ? std::to_string(*offset) : offset.error().message();
}

std::string indexer_offset(const std::vector<DivisorIndexer::Group>& groups, const IndexValues& indices) {
  const auto indexer = DivisorIndexer::from_groups(groups);
  return indexer ? offset_outcome(indexer->offset_of(indices)) : indexer.error().message();
}

TEST(DivisorIndexer, SumsCoordinateTimesStrideOverEveryGroup) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const struct {
    std::vector<DivisorIndexer::Group> groups;
    IndexValues indices;
    std::string offset;
  } cases[] = {
      {{{{12, 1}, {4, 1}}}, {9}, "25"},
      // Divisors that are not powers of two: 23 is (1, 1, 3) under divisors (15, 5, 1).
      {{{{100, 10, 1}, {15, 5, 1}}}, {23}, "113"},
      {{{{12, 1}, {4, 1}}, {{1000}, {1}}}, {9, 3}, "3025"},
      // Indices of the whole 64-bit range.
      {{{{1}, {3}}}, {kMax}, "6148914691236517205"},
      {{{{1, 1}, {kMax, 1}}}, {kMax - 1}, "18446744073709551614"},
      {{{{2, 1}, {kMax, 1}}}, {kMax}, "2"},
      {{{{1, 1}, {(uint64_t{1} << 63) + 1, 1}}}, {kMax}, "9223372036854775807"},
      // Powers of two, the smallest and the largest.
      {{{{10, 1}, {2, 1}}}, {7}, "31"},
      {{{{1, 1}, {uint64_t{1} << 63, 1}}}, {kMax}, "9223372036854775808"},
      // An axis of divisor 1 takes the whole index; the axes after it see 0.
      {{{{5, 7, 3}, {1, 4, 2}}}, {9}, "45"},
      {{}, {}, "0"},
      {{{{}, {}}}, {7}, "0"},
      {{{{12, 1}, {4, 1}}}, {9, 3}, "2 indices for an indexer of 1 groups"},
      {{{{kMax / 2 + 1}, {1}}}, {2}, "the offset of the indices [2] exceeds 64 bits"},
      {{{{3}, {1}}}, {kMax / 3}, "18446744073709551615"},
      {{{{3}, {1}}}, {kMax / 3 + 1}, "the offset of the indices [6148914691236517206] exceeds 64 bits"},
      // A group beyond its share of 64 bits, with room for the others, and without.
      {{{{uint64_t{1} << 63}, {1}}, {{1}, {1}}}, {1, 7}, "9223372036854775815"},
      {{{{kMax}, {1}}, {{1}, {1}}}, {1, 1}, "the offset of the indices [1, 1] exceeds 64 bits"},
      {{{{kMax, 1}, {2, 1}}}, {4}, "the offset of the indices [4] exceeds 64 bits"},
      {{{{12, 1}, {4, 1}}, {{1, 1}, {1}}}, {9, 3}, "indexer group 1 has 2 strides and 1 divisors"},
      {{{{12, 1}, {4, 0}}}, {9}, "indexer group 0 has the divisor 0 at axis 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexer_offset(c.groups, c.indices), c.offset) << ::testing::PrintToString(c.indices);
  }
}

TEST(DivisorOffsets, KeepTheGroupsBeforeTheFirstChangedIndex) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const DivisorIndexer indexer =
      DivisorIndexer::from_groups(std::vector<DivisorIndexer::Group>{{{100, 7}, {5, 1}}, {{3, 1}, {3, 1}}, {{1}, {1}}})
          .value();
  DivisorOffsets walk(indexer);
  MultiProduct product({{0, 11}, {2, 9}, {0, 3}});
  size_t positions = 0;
  while (const auto indices = product.next()) {
    ASSERT_EQ(offset_outcome(walk.offset_of(*indices)), offset_outcome(indexer.offset_of(*indices)));
    ++positions;
  }
  EXPECT_EQ(positions, 11u * 7u * 3u);
  // An index list in another order, an overflow, and the walk after it.
  const DivisorIndexer large =
      DivisorIndexer::from_groups(std::vector<DivisorIndexer::Group>{{{uint64_t{1} << 63}, {1}}, {{1}, {1}}}).value();
  DivisorOffsets steps(large);
  EXPECT_EQ(offset_outcome(steps.offset_of(IndexValues{1, 5})), "9223372036854775813");
  EXPECT_EQ(offset_outcome(steps.offset_of(IndexValues{2, 5})), "the offset of the indices [2, 5] exceeds 64 bits");
  EXPECT_EQ(offset_outcome(steps.offset_of(IndexValues{0, 6})), "6");
  EXPECT_EQ(offset_outcome(steps.offset_of(IndexValues{1, 6})), "9223372036854775814");
  EXPECT_EQ(offset_outcome(steps.offset_of(IndexValues{1, kMax / 2})), "18446744073709551615");
  EXPECT_EQ(offset_outcome(steps.offset_of(IndexValues{1, kMax / 2 + 1})),
            "the offset of the indices [1, 9223372036854775808] exceeds 64 bits");
  EXPECT_EQ(offset_outcome(steps.offset_of(IndexValues{1})), "1 indices for an indexer of 2 groups");
  // The first group's whole range leaves no room for the second group's smallest step.
  const DivisorIndexer widest =
      DivisorIndexer::from_groups(std::vector<DivisorIndexer::Group>{{{kMax}, {1}}, {{1}, {1}}}).value();
  DivisorOffsets widest_steps(widest);
  EXPECT_EQ(offset_outcome(widest_steps.offset_of(IndexValues{1, 0})), "18446744073709551615");
  EXPECT_EQ(offset_outcome(widest_steps.offset_of(IndexValues{1, 1})),
            "the offset of the indices [1, 1] exceeds 64 bits");
  EXPECT_EQ(offset_outcome(widest_steps.offset_of(IndexValues{0, 1})), "1");
}

std::vector<IndexValues> product_combinations(std::vector<IndexRange> ranges, size_t calls = 8) {
  MultiProduct product(std::move(ranges));
  std::vector<IndexValues> seen;
  for (size_t i = 0; i < calls; ++i) {
    if (const auto combination = product.next()) seen.emplace_back(combination->begin(), combination->end());
  }
  return seen;
}

TEST(MultiProduct, CombinationsInOdometerOrderOnce) {
  EXPECT_EQ(product_combinations({{0, 2}, {5, 7}}), (std::vector<IndexValues>{{0, 5}, {0, 6}, {1, 5}, {1, 6}}));
  EXPECT_EQ(product_combinations({{0, 2}, {3, 3}}), std::vector<IndexValues>{});
  EXPECT_EQ(product_combinations({{4, 2}, {0, 3}}), std::vector<IndexValues>{});
  EXPECT_EQ(product_combinations({}), std::vector<IndexValues>{{}});
  EXPECT_EQ(product_combinations({{7, 10}}), (std::vector<IndexValues>{{7}, {8}, {9}}));
  EXPECT_EQ(product_combinations({{0, 2}, {0, 1}, {1, 3}}),
            (std::vector<IndexValues>{{0, 0, 1}, {0, 0, 2}, {1, 0, 1}, {1, 0, 2}}));
}

// Every offset of the walk, then the error's text when it ends on one.
std::vector<std::string> walked(const DivisorIndexer& indexer, const std::vector<IndexRange>& ranges) {
  std::vector<std::string> out;
  DivisorWalk walk(indexer, ranges);
  uint64_t offset = 0;
  while (walk.next(offset)) out.push_back(std::to_string(offset));
  if (walk.error()) out.push_back(walk.error()->message());
  EXPECT_FALSE(walk.next(offset));
  return out;
}

// The same through MultiProduct and offset_of.
std::vector<std::string> product_offsets(const DivisorIndexer& indexer, const std::vector<IndexRange>& ranges) {
  std::vector<std::string> out;
  MultiProduct product(ranges);
  while (const auto indices = product.next()) {
    const auto offset = indexer.offset_of(*indices);
    out.push_back(offset_outcome(offset));
    if (!offset) break;
  }
  return out;
}

TEST(DivisorWalk, GivesTheOffsetsOfOffsetOfInOrder) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  using Groups = std::vector<DivisorIndexer::Group>;
  const struct {
    Groups groups;
    std::vector<IndexRange> ranges;
  } cases[] = {
      {{{{1 << 20, 1 << 14}, {64, 1}}, {{128, 1}, {48, 1}}}, {{0, 70}, {0, 100}}},
      // Divisors that are neither powers of two nor multiples of each other, ranges not from 0.
      {{{{100, 7, 1}, {15, 5, 1}}, {{3, 1}, {3, 1}}, {{1}, {1}}}, {{4, 40}, {2, 11}, {0, 3}}},
      {{{{9, 4}, {7, 3}}, {{5}, {2}}}, {{0, 30}, {1, 2}}},
      // Ranges of one value, a group without axes, one group alone.
      {{{{11}, {1}}, {{}, {}}, {{2, 1}, {6, 4}}}, {{5, 6}, {0, 3}, {0, 25}}},
      {{{{1, 1}, {3, 2}}}, {{0, 50}}},
      // An axis of divisor 1 between others.
      {{{{3, 5, 7}, {4, 1, 2}}, {{2, 1}, {8, 1}}}, {{0, 20}, {3, 30}}},
      // Ranges without values: nothing at all.
      {{{{1}, {1}}, {{1}, {1}}}, {{0, 4}, {3, 3}}},
      {{{{1}, {1}}}, {{7, 2}}},
      // No groups: one empty combination; another count than of groups: offset_of's error.
      {{}, {}},
      {{{{1}, {1}}}, {{0, 2}, {0, 2}}},
      // Offsets past 64 bits somewhere: the same offsets up to the first failing one.
      {{{{kMax / 4}, {1}}, {{1}, {1}}}, {{0, 8}, {0, 2}}},
  };
  for (const auto& c : cases) {
    const DivisorIndexer indexer = DivisorIndexer::from_groups(c.groups).value();
    EXPECT_EQ(walked(indexer, c.ranges), product_offsets(indexer, c.ranges)) << c.groups.size();
  }
  const DivisorIndexer none = DivisorIndexer::from_groups(std::vector<DivisorIndexer::Group>{}).value();
  EXPECT_EQ(walked(none, {}), std::vector<std::string>{"0"});
  EXPECT_EQ(
      walked(DivisorIndexer::from_groups(std::vector<DivisorIndexer::Group>{{{1}, {1}}}).value(), {{0, 2}, {0, 2}}),
      std::vector<std::string>{"2 indices for an indexer of 1 groups"});
}

}  // namespace
}  // namespace npu_executor_common
