// Value-pair texts, chunk folds and the chunked gather.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <vector>

#include "base/testing/panic_message.h"
#include "test_arrays.h"
#include "vod-izodo/chunk_fold.h"
#include "vod-izodo/gather_rows.h"
#include "vod-izodo/value_pairs.h"

namespace vod_izodo {
namespace {

using testing::array_of;
using testing::elements_of;
using testing::iota_array;

TEST(ValuePairs, ThirtyTwoPairsALineLedByTheirNumber) {
  const base::NdArray<int32_t> seven = array_of<int32_t>({1, 1, 1}, {7});
  const base::NdArray<int32_t> minus_two = array_of<int32_t>({1, 1, 1}, {-2});
  // The last pair keeps its trailing ", ".
  EXPECT_EQ(pairs_to_string(seven.view(), minus_two.view(), ""), "\n0:\t(7,-2), ");

  const std::vector<std::pair<int, int>> two{{1, 2}, {3, 4}};
  // The separator follows the ", " of the previous pair and is not added after the last one.
  EXPECT_EQ(format_value_pairs(two, ";"), "\n0:\t(1,2), ;(3,4), ");
  EXPECT_EQ(format_value_pairs(std::vector<std::pair<int, int>>{}, ";"), "");

  // 33 pairs are one more than a line holds, so pair 32 opens a second line alone.
  const base::NdArray<int32_t> many = iota_array<int32_t>({3, 1, 11});
  const std::string text = pairs_to_string(many.view(), many.view(), "");
  EXPECT_EQ(text.substr(0, 24), "\n0:\t(0,0), (1,1), (2,2),");
  EXPECT_EQ(text.substr(text.find("\n32:")), "\n32:\t(32,32), ");

  const base::NdArray<int32_t> shorter = iota_array<int32_t>({2, 1, 1});
  EXPECT_EQ(base::testing::panic_message([&] { pairs_to_string(many.view(), shorter.view(), ""); }),
            "sequences walked in lock-step differ in length: 33 and 2");
}

// Compares floats by bit pattern, since == would call 0.0 and -0.0 equal and a NaN unequal to
// itself.
std::vector<uint32_t> bits(const std::vector<float>& values) {
  std::vector<uint32_t> out;
  for (const float value : values) out.push_back(std::bit_cast<uint32_t>(value));
  return out;
}

TEST(ChunkFold, FlushedFloatExtremesSaturatedSumsAndPacking) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Passing the chunk's own size as the chunk length folds everything into one result.
  const auto min = [](std::vector<float> chunk, float init) { return bits(fold_chunk_min(chunk, chunk.size(), init)); };
  const auto max = [](std::vector<float> chunk, float init) { return bits(fold_chunk_max(chunk, chunk.size(), init)); };
  // A NaN wins even when a smaller number follows it, and comes out as this one quiet pattern.
  EXPECT_EQ(min({1.0F, nan, -5.0F}, inf), std::vector<uint32_t>{0x7FC00000});
  // Zeros are ordered by sign, -0.0 below 0.0; the maximum is tried in both orders so that the
  // result can't depend on which comes first.
  EXPECT_EQ(min({0.0F, -0.0F}, inf), bits({-0.0F}));
  EXPECT_EQ(max({-0.0F, 0.0F}, -inf), bits({0.0F}));
  EXPECT_EQ(max({0.0F, -0.0F}, -inf), bits({0.0F}));
  // 1.0e-40 is below the smallest normal float, so it is flushed to a zero that keeps its sign.
  EXPECT_EQ(min({1.0e-40F, 3.0F}, inf), bits({0.0F}));
  EXPECT_EQ(min({-1.0e-40F}, inf), bits({-0.0F}));

  const int32_t top = std::numeric_limits<int32_t>::max();
  const int32_t bottom = std::numeric_limits<int32_t>::min();
  // Chunks of two; the trailing -5 forms a shorter chunk of its own. The first three sums clamp at
  // the type's limits instead of wrapping.
  EXPECT_EQ(fold_chunk_sum(std::vector<int32_t>{top, 1, bottom, -1, top, 1, -5}, 2),
            (std::vector<int32_t>{top, bottom, top, -5}));
  // Clamping applies to the finished sum: top + 1 - 5 is top - 4, whereas clamping after each
  // addition would give top - 5.
  EXPECT_EQ(fold_chunk_sum(std::vector<int32_t>{top, 1, -5}, 3), (std::vector<int32_t>{top - 4}));
  // Ten elements in chunks of four make lengths 4, 4 and 2, hence three results.
  EXPECT_EQ(fold_chunk_max(std::vector<int32_t>(10, 3), 4, bottom), (std::vector<int32_t>{3, 3, 3}));
  EXPECT_EQ(fold_chunk_min(std::vector<int32_t>{5, -2, 9}, 2, top), (std::vector<int32_t>{-2, 9}));
  // The first value of a pair goes to the low four bits: 1 and -1 (0xF) make 0xF1. An odd last
  // value leaves the high bits zero.
  EXPECT_EQ(pack_chunk_int4(std::vector<int8_t>{1, -1, 7}), (std::vector<uint8_t>{0xF1, 0x07}));
  EXPECT_EQ(base::testing::panic_message([] { fold_chunk_sum(std::vector<int32_t>{1}, 0); }),
            "assertion failed: size != 0");
}

TEST(GatherChunkedRows, SkipsAndTakesWithinEachChunk) {
  // The layout is used as a list of source slots, here 10 to 13 and 18 to 21. In chunks of 4,
  // skipping 1 and taking 2 leaves slots 11, 12, 19 and 20, whose values are 100 higher.
  const base::NdLayout positions{{2, 4}, {8, 1}, 10};
  const base::NdArray<int> source = iota_array<int>({32}, 100);
  base::NdArray<int> rows = base::NdArray<int>::filled({2, 2}, -1).value();
  gather_chunked_rows<int>(positions, source.elements(), 4, 1, 2, rows.view_mut());
  EXPECT_EQ(elements_of(rows), (std::vector<int>{111, 112, 119, 120}));

  // Slots outside the source leave their element as it was.
  base::NdArray<int> short_source = base::NdArray<int>::filled({2, 2}, -1).value();
  // With 20 source elements, slot 20 is the first one outside, so only the last element keeps its
  // -1.
  gather_chunked_rows<int>(positions, source.elements().first(20), 4, 1, 2, short_source.view_mut());
  EXPECT_EQ(elements_of(short_source), (std::vector<int>{111, 112, 119, -1}));

  // One axis: one-element rows; three axes walk every row, stored in any order.
  base::NdArray<int> column = base::NdArray<int>::filled({4}, -1).value();
  // Chunks of two, skipping one and taking one, read the odd slots, one for each element of the
  // column.
  gather_chunked_rows<int>(base::NdLayout{{8}, {1}, 0}, source.elements(), 2, 1, 1, column.view_mut());
  EXPECT_EQ(elements_of(column), (std::vector<int>{101, 103, 105, 107}));
  base::NdArray<int> storage = base::NdArray<int>::filled({3, 2}, -1).value();
  // The rows written are those of the [2, 3] view: 100, 101, 102 and 103, 104, 105. They lie in
  // columns of the [3, 2] storage, which is why its elements interleave.
  const base::NdViewMut<int> transposed = storage.view_mut().permute({1, 0}).value();
  gather_chunked_rows<int>(base::NdLayout{{6}, {1}, 0}, source.elements(), 3, 0, 3, transposed);
  EXPECT_EQ(elements_of(storage), (std::vector<int>{100, 103, 101, 104, 102, 105}));
}

TEST(GatherChunkedRows, CountsThatDisagreeStop) {
  const base::NdArray<int> source = iota_array<int>({32});
  base::NdArray<int> rows = base::NdArray<int>::filled({2, 2}, -1).value();
  EXPECT_EQ(base::testing::panic_message([&] {
              gather_chunked_rows<int>(base::NdLayout{{8}, {1}, 0}, source.elements(), 0, 0, 2, rows.view_mut());
            }),
            "assertion failed: size != 0");
  // Twelve slots in chunks of 4 make three chunks for two rows.
  EXPECT_EQ(base::testing::panic_message([&] {
              gather_chunked_rows<int>(base::NdLayout{{12}, {1}, 0}, source.elements(), 4, 0, 2, rows.view_mut());
            }),
            "sequences walked in lock-step differ in length: 2 and 3");
  // The mismatch is found only after the rows that do pair up are written, so a stop here leaves
  // the target changed.
  EXPECT_EQ(elements_of(rows), (std::vector<int>{0, 1, 4, 5}));
  // Here the chunk count fits, but three elements are taken for rows of two.
  EXPECT_EQ(base::testing::panic_message([&] {
              gather_chunked_rows<int>(base::NdLayout{{8}, {1}, 0}, source.elements(), 4, 0, 3, rows.view_mut());
            }),
            "sequences walked in lock-step differ in length: 2 and 3");
}

}  // namespace
}  // namespace vod_izodo
