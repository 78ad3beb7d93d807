// Offsets from per-group linear indices (DivisorIndexer, and DivisorOffsets along a walk) and
// the odometer over index ranges (MultiProduct).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "npu-executor-common/routines/divisor_indexer.h"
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
      {{}, {}, "0"},
      {{{{}, {}}}, {7}, "0"},
      {{{{12, 1}, {4, 1}}}, {9, 3}, "2 indices for an indexer of 1 groups"},
      {{{{kMax / 2 + 1}, {1}}}, {2}, "the offset of the indices [2] exceeds 64 bits"},
      {{{{kMax}, {1}}, {{1}, {1}}}, {1, 1}, "the offset of the indices [1, 1] exceeds 64 bits"},
      {{{{12, 1}, {4, 1}}, {{1, 1}, {1}}}, {9, 3}, "indexer group 1 has 2 strides and 1 divisors"},
      {{{{12, 1}, {4, 0}}}, {9}, "indexer group 0 has the divisor 0 at axis 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indexer_offset(c.groups, c.indices), c.offset) << ::testing::PrintToString(c.indices);
  }
}

TEST(DivisorOffsets, KeepTheGroupsBeforeTheFirstChangedIndex) {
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
  EXPECT_EQ(offset_outcome(steps.offset_of(IndexValues{1})), "1 indices for an indexer of 2 groups");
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

}  // namespace
}  // namespace npu_executor_common
