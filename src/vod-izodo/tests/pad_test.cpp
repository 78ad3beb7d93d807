/*
 * Checks split_signed_padding, which separates signed amounts into paddings and croppings, and
 * pad_array, which applies such amounts to an array. Refused requests are compared by exact
 * message through error_of, and accepted ones against small tables of shapes and cells. The last
 * test pads random inputs in two memory layouts and compares both with a rule evaluated per output
 * cell.
 */
#include "vod-izodo/pad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <random>
#include <vector>

#include "base/testing/panic_message.h"
#include "test_arrays.h"

namespace vod_izodo {
namespace {

using testing::array_of;
using testing::elements_of;
using testing::iota_array;
using testing::Restrided;
using testing::shape_of;

using Pads = std::vector<PadPair>;

// A success becomes a fixed text, so a request that is wrongly accepted shows up as an ordinary
// string mismatch.
std::string error_of(base::Result<base::NdArray<int>, base::Report> result) {
  return result ? "<no error>" : result.error().message();
}

TEST(SplitSignedPadding, PositiveAmountsPadNegativeOnesCrop) {
  const std::vector<PadPair> signed_padding = {{2, -3}, {-1, 0}};
  const SplitPadding split = split_signed_padding(signed_padding);
  EXPECT_EQ(split.paddings, (std::vector<PadPair>{{2, 0}, {0, 0}}));
  EXPECT_EQ(split.croppings, (std::vector<PadPair>{{0, 3}, {1, 0}}));

  // The smallest int64_t has no positive counterpart in 64 bits. The split is expected to give it
  // a crop of 0, while -kLargest still turns into a crop of kLargest.
  constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  const std::vector<PadPair> extremes = {{kSmallest, kLargest}, {-kLargest, 0}};
  const SplitPadding extreme = split_signed_padding(extremes);
  EXPECT_EQ(extreme.paddings, (std::vector<PadPair>{{0, kLargest}, {0, 0}}));
  EXPECT_EQ(extreme.croppings, (std::vector<PadPair>{{0, 0}, {kLargest, 0}}));
  EXPECT_TRUE(split_signed_padding({}).paddings.empty());
}

TEST(PadArray, RefusesMalformedRequests) {
  const base::NdArray<int> cube = iota_array<int>({2, 3, 4});
  EXPECT_EQ(error_of(pad_array<int>(cube.view(), Pads{{0, 0}, {0, 0}}, 0)),
            "the length of padding should be equal to the number of dimensions, 3, but was 2 ");
  // Zero amounts would change nothing, so the count of pairs alone causes the refusal.
  const std::array<PadPair, 4> four{};
  EXPECT_EQ(error_of(pad_array<int>(cube.view(), four, 0)),
            "the length of padding should be equal to the number of dimensions, 3, but was 4 ");
  // 4 - 2 - 2 leaves 0 cells, and an empty output is refused even though the crops fit the axis.
  EXPECT_EQ(error_of(pad_array<int>(iota_array<int>({1, 4}).view(), Pads{{0, 0}, {-2, -2}}, 0)),
            "output shape ([1, 0]) should be positive");
  EXPECT_EQ(error_of(pad_array<int>(iota_array<int>({2, 0}).view(), Pads{{0, 0}, {0, 0}}, 0)),
            "output shape ([2, 0]) should be positive");
  // The sum 3 - 4 + 2 = 1 is positive, so this needs its own check: four cells cannot be cropped
  // from three.
  EXPECT_EQ(error_of(pad_array<int>(iota_array<int>({3}).view(), Pads{{-4, 2}}, 0)),
            "padding (-4, 2) crops more than the 3 cells of axis 0");
  // Extents are exact sums: near the 64-bit limits they neither wrap into a small positive
  // extent nor hide one at zero or below.
  constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();
  constexpr int64_t kSmallest = std::numeric_limits<int64_t>::min();
  // 3 - 4 - 2^63 is one below the smallest int64_t, so the message can be right only if the sum is
  // wider than 64 bits.
  EXPECT_EQ(error_of(pad_array<int>(iota_array<int>({3}).view(), Pads{{kSmallest, -4}}, 0)),
            "output shape ([-9223372036854775809]) should be positive");
  // The first sum is 2^64 + 1, which would wrap to 1; the second, 2^63 + 3, exceeds the signed
  // range. Both end in a panic, not in an error result.
  for (const Pads& huge : {Pads{{kLargest, kLargest}}, Pads{{kLargest, 1}}}) {
    EXPECT_THAT(base::testing::panic_message([&] { (void)pad_array<int>(iota_array<int>({3}).view(), huge, 0); }),
                ::testing::HasSubstr("ShapeOverflow"));
  }
}

struct PadCase {
  std::vector<size_t> shape;
  Pads padding;
  std::vector<size_t> out_shape;
  std::vector<int> out;
};

TEST(PadArray, GrowsWithTheFillAndCropsInputCells) {
  // Inputs count from 1, so a fill of 0 cannot be mistaken for an input cell. In the last case the
  // rows (1, 2) and (3, 4) gain a row above, lose the lower one and gain a column: (0, 0, 0), (1,
  // 2, 0).
  const PadCase cases[] = {
      {{5}, {{-1, 2}}, {6}, {2, 3, 4, 5, 0, 0}},
      {{5}, {{2, -3}}, {4}, {0, 0, 1, 2}},
      {{3}, {{-3, 2}}, {2}, {0, 0}},
      {{2, 0}, {{0, 0}, {1, 0}}, {2, 1}, {0, 0}},
      {{}, {}, {}, {1}},
      {{2, 2}, {{1, -1}, {0, 1}}, {2, 3}, {0, 0, 0, 1, 2, 0}},
  };
  for (const PadCase& c : cases) {
    const base::NdArray<int> padded = pad_array<int>(iota_array<int>(c.shape, 1).view(), c.padding, 0).value();
    EXPECT_EQ(shape_of(padded), c.out_shape);
    EXPECT_EQ(elements_of(padded), c.out);
  }
}

// Row-major inputs copy by rows; others element by element. Both must agree with a
// reference built cell by cell from the rule above.
TEST(PadArray, RowMajorAndOtherLayoutsGiveTheSameCells) {
  std::mt19937 random(41);
  std::uniform_int_distribution<int> amount(-2, 2);
  std::uniform_int_distribution<size_t> extent(2, 4);
  for (int round = 0; round < 40; ++round) {
    // Forty rounds give ranks 1 to 4 ten times each.
    const size_t rank = 1 + round % 4;
    std::vector<size_t> shape;
    Pads padding;
    for (size_t axis = 0; axis < rank; ++axis) {
      shape.push_back(extent(random));
      padding.emplace_back(amount(random), amount(random));
      // Raises the second amount until a cell remains, as pad_array would otherwise refuse: extent
      // 2 with (-2, -1) becomes (-2, 1).
      while (padding.back().first + padding.back().second + static_cast<int64_t>(shape.back()) <= 0)
        ++padding.back().second;
    }
    const base::NdArray<float> input = iota_array<float>(shape, 1.0F);
    std::vector<size_t> order(rank);
    // Filling from the back gives {2, 1, 0} for rank 3.
    std::iota(order.rbegin(), order.rend(), 0);
    const Restrided<float> reversed(input, order);

    const base::NdArray<float> by_rows = pad_array<float>(input.view(), padding, -1.0F).value();
    EXPECT_EQ(by_rows, pad_array<float>(reversed.view, padding, -1.0F).value());
    by_rows.view().for_each_indexed([&](std::span<const size_t> index, float cell) {
      std::vector<size_t> source;
      for (size_t axis = 0; axis < rank; ++axis) {
        // Undoes the shift: with 2 cells padded in front, output index 2 reads input cell 0; with
        // 1 cropped, output index 0 reads cell 1.
        const int64_t at = static_cast<int64_t>(index[axis]) - padding[axis].first;
        const int64_t high = static_cast<int64_t>(shape[axis]) + std::min<int64_t>(padding[axis].second, 0);
        // Outside on a single axis is enough for the fill. With extent 3 and padding (1, 1),
        // output indices 0 and 4 map to -1 and 3, both outside [0, 3).
        if (at < std::max<int64_t>(0, -padding[axis].first) || at >= high) {
          EXPECT_EQ(cell, -1.0F);
          return;
        }
        source.push_back(static_cast<size_t>(at));
      }
      EXPECT_EQ(cell, input.get(source));
    });
  }
}

}  // namespace
}  // namespace vod_izodo
