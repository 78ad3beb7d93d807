// Strided copies and fills, axis merging, and the offset walks of StridedAxes against a naive
// index reference on random layouts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/strided_copy.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using shape_test::layout;

using shape_test::text;

// Values run from 1, so zero marks an element that no copy has written.
std::vector<uint32_t> iota(std::size_t n, uint32_t first = 1) {
  std::vector<uint32_t> values(n);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// base + sum(index * stride) for every index tuple, last axis fastest.
std::vector<int64_t> naive_offsets(const StridedAxes& shape) {
  std::vector<int64_t> offsets;
  std::vector<uint64_t> index(shape.axes.size(), 0);
  // An axis of size 0 leaves no index tuple. It has to be caught here, because the loop below
  // records a tuple before it tests anything and would never see an incremented index equal 0.
  for (const StridedAxis& axis : shape.axes) {
    if (axis.size == 0) return offsets;
  }
  // With no axes the sum is empty, so the base is recorded once and the loop ends.
  for (;;) {
    int64_t offset = shape.base;
    for (std::size_t k = 0; k < index.size(); ++k) offset += static_cast<int64_t>(index[k]) * shape.axes[k].stride;
    offsets.push_back(offset);
    // Counts up like an odometer: the last index is incremented, and one that reaches its size
    // returns to 0 and carries to the axis before it. k reaches 0 only when the first axis has
    // wrapped too, after the last tuple. Sizes 2 and 3 with strides 4 and 1 give 0, 1, 2, 4, 5, 6.
    std::size_t k = index.size();
    while (k > 0 && ++index[k - 1] == shape.axes[k - 1].size) index[--k] = 0;
    if (k == 0) return offsets;
  }
}

// Drains the walk, which is used up afterwards. Its offsets are relative, so the caller passes the
// base to add, or 0 if the walk already includes it.
std::vector<int64_t> walked(vod_izodo::BoxedOffsets walk, int64_t base) {
  std::vector<int64_t> offsets;
  while (const auto offset = walk->next()) offsets.push_back(base + *offset);
  return offsets;
}

TEST(StridedCopy, MergesRunsAndCopiesThem) {
  const std::vector<uint32_t> source = iota(24);
  std::vector<uint32_t> dense(24, 0);
  // Pairs are (size, stride). The outer stride 6 equals 6 * 1, so the four rows touch and form a
  // single run of 24.
  ASSERT_TRUE(copy_strided<uint32_t>(layout({{4, 6}, {6, 1}}), source, layout({{4, 6}, {6, 1}}), dense).has_value());
  EXPECT_EQ(dense, source);
  // A padded row: two runs of 3 elements, at 0 and 4.
  std::vector<uint32_t> padded(8, 0);
  // The source is dense but the destination rows start 4 apart, so indices 3 and 7 must keep their
  // zero.
  ASSERT_TRUE(copy_strided<uint32_t>(layout({{2, 3}, {3, 1}}), source, layout({{2, 4}, {3, 1}}), padded).has_value());
  EXPECT_THAT(padded, ::testing::ElementsAre(1, 2, 3, 0, 4, 5, 6, 0));
  // Transposed, element by element.
  std::vector<uint32_t> transposed(6, 0);
  // Element (i, j) goes to i + 2 * j, so the 4 at (1, 0) lands at index 1 and the 2 at (0, 1) at
  // index 2. The inner destination stride of 2 leaves no runs to copy.
  ASSERT_TRUE(
      copy_strided<uint32_t>(layout({{2, 3}, {3, 1}}), source, layout({{2, 1}, {3, 2}}), transposed).has_value());
  EXPECT_THAT(transposed, ::testing::ElementsAre(1, 4, 2, 5, 3, 6));
}

// The source holds only 7s and the destination only 0s, so a partial write before an error would
// show.
TEST(StridedCopy, RefusesBeforeWriting) {
  const std::vector<uint8_t> source(24, 7);
  std::vector<uint8_t> destination(8, 0);
  // The second layout reaches 2 + 4 + 2 = 8, one past the last index of 8 elements. The third
  // steps back from 0 to -2. The fourth has stride 0 and touches a single element, yet its count
  // of 2^32 * 2^32 does not fit in 64 bits.
  const struct {
    StridedAxes from, to;
    std::string error;
  } cases[] = {
      {layout({{3, 3}, {3, 1}}), layout({{2, 4}, {3, 1}}), "a copy of 9 source elements into 6 destination elements"},
      {layout({{2, 3}, {3, 1}}), layout({{2, 4}, {3, 1}}, 2),
       "the destination layout 2:[None=2:4, None=3:1] reaches elements 2 to 8 of a slice of 8"},
      {layout({{2, 3}, {3, -1}}), layout({{6, 1}}),
       "the source layout 0:[None=2:3, None=3:-1] reaches elements -2 to 3 "
       "of a slice of 24"},
      {layout({{uint64_t{1} << 32, 0}, {uint64_t{1} << 32, 0}}), layout({{1, 1}}),
       "the element count of the sizes [4294967296, 4294967296] overflows"},
  };
  for (const auto& c : cases) {
    const auto copied = copy_strided<uint8_t>(c.from, source, c.to, destination);
    EXPECT_EQ(copied ? "copied" : copied.error().message(), c.error);
  }
  EXPECT_THAT(destination, ::testing::Each(0));
  // Layouts without elements copy nothing, wherever they point.
  EXPECT_TRUE(
      copy_strided<uint8_t>(layout({{0, 1}}, 100), source, layout({{3, 1}, {0, 9}}, -5), destination).has_value());
  // One empty side does not excuse the other: the counts 0 and 1 still have to agree.
  EXPECT_EQ(copy_strided<uint8_t>(layout({{0, 1}}), source, layout({{1, 1}}), destination).error().message(),
            "a copy of 0 source elements into 1 destination elements");
  EXPECT_THAT(destination, ::testing::Each(0));
}

TEST(StridedFill, WritesTheLayoutOnly) {
  std::vector<uint16_t> elements(12, 0);
  // Writes 1 to 6 without a gap, since two elements at a step of 2 touch.
  ASSERT_TRUE(fill_strided<uint16_t>(layout({{3, 2}, {2, 1}}, 1), 7, elements).has_value());
  // Writes 1, 2, 5, 6, 9 and 10. Together with the first fill, only 0, 7, 8 and 11 stay zero.
  ASSERT_TRUE(fill_strided<uint16_t>(layout({{3, 4}, {2, 1}}, 1), 7, elements).has_value());
  EXPECT_THAT(elements, ::testing::ElementsAre(0, 7, 7, 7, 7, 7, 7, 0, 0, 7, 7, 0));
  // Positions 4 and 8 are in range and only 12 is not, so this fill would leave traces if it
  // checked each element as it went.
  EXPECT_EQ(fill_strided<uint16_t>(layout({{3, 4}}, 4), 1, elements).error().message(),
            "the filled layout 4:[None=3:4] reaches elements 4 to 12 of a slice of 12");
  EXPECT_TRUE(fill_strided<uint16_t>(layout({{0, 4}}, 40), 1, elements).has_value());
  // Both the refused fill and the empty one used the value 1, so finding none shows that neither
  // wrote.
  EXPECT_EQ(std::count(elements.begin(), elements.end(), 1), 0);
}

TEST(StridedMerge, AxesAndRanges) {
  // Neighbours merge when the outer stride equals inner size times inner stride and their tags
  // allow it. No cap does not mean no limit: 300 * 300 stays split without one and merges under a
  // cap of 90000. Axes of size 1 and 0 drop out, which lets 2:3 and 3:1 meet as 6:1. The kept tag
  // k stays even at size 1 and blocks merging across it, and the differing tags a and b stay apart
  // although their strides fit.
  const struct {
    StridedAxes shape;
    std::optional<AxisTag> keep;
    std::optional<uint64_t> cap;
    std::string merged;
  } cases[] = {
      {layout({{4, 6}, {6, 1}}), std::nullopt, std::nullopt, "0:[None=24:1]"},
      {layout({{300, 300}, {300, 1}}), std::nullopt, std::nullopt, "0:[None=300:300, None=300:1]"},
      {layout({{300, 300}, {300, 1}}), std::nullopt, 90000, "0:[None=90000:1]"},
      {layout({{1, 9}, {2, 3}, {0, 1}, {3, 1}}), std::nullopt, std::nullopt, "0:[None=6:1]"},
      {{{{None(), 2, 6}, {L("k"), 1, 3}, {None(), 3, 1}}, 0}, L("k"), std::nullopt, "0:[None=2:6, k=1:3, None=3:1]"},
      {{{{L("a"), 2, 3}, {L("b"), 3, 1}}, 0}, std::nullopt, std::nullopt, "0:[a=2:3, b=3:1]"},
  };
  // Each case is copied because merge_axes edits its shape in place.
  for (auto c : cases) {
    c.shape.merge_axes(true, c.keep, c.cap);
    EXPECT_EQ(text(c.shape), c.merged);
  }
  StridedAxes ranged = layout({{1, 8}, {2, 4}, {2, 2}, {2, 1}});
  // The three calls build on each other. With false and true nothing changes, although 1:8 and 2:4
  // would fit together.
  ranged.merge_range(0, 2, false, true, std::nullopt);
  EXPECT_EQ(text(ranged), "0:[None=1:8, None=2:4, None=2:2, None=2:1]");
  // The third argument now permits merging, so 2:4, 2:2 and 2:1 become 8:1. Axis 0 lies outside
  // the range and survives.
  ranged.merge_range(1, 4, true, true, std::nullopt);
  EXPECT_EQ(text(ranged), "0:[None=1:8, None=8:1]");
  // The fourth argument false lets the axis of size 1 go, even with merging off.
  ranged.merge_range(0, 2, false, false, std::nullopt);
  EXPECT_EQ(text(ranged), "0:[None=8:1]");
  StridedAxes tagged{{{L("a"), 2, 3}, {L("b"), 3, 1}}, 0};
  // Every tag but b is removed, so asking for a afterwards finds no axis and panics.
  tagged.retain_tag(L("b"));
  EXPECT_EQ(text(tagged), "0:[None=2:3, b=3:1]");
  EXPECT_EQ(base::testing::panic_message([&] { tagged.retain_tag(L("a")); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(StridedMerge, InnermostBlocks) {
  // The block is taken from the inside out. For 8, the inner axis supplies 4 and the outer is cut
  // to 8 / 4 = 2. For 2, the inner axis itself is cut. 24 exceeds the 12 positions there are and
  // gives the whole layout, while 6 is no multiple of 4 and is refused. The base 9 becomes 0.
  const struct {
    uint64_t n;
    std::optional<std::string> block;
  } cases[] = {{4, "0:[None=4:1]"}, {8, "0:[None=2:4, None=4:1]"},  {12, "0:[None=3:4, None=4:1]"},
               {2, "0:[None=2:1]"}, {24, "0:[None=3:4, None=4:1]"}, {6, std::nullopt}};
  for (const auto& c : cases) {
    StridedAxes shape = layout({{3, 4}, {4, 1}}, 9);
    const bool kept = shape.keep_innermost(c.n);
    EXPECT_EQ(kept ? std::optional(text(shape)) : std::nullopt, c.block) << c.n;
  }
  // An empty axis among those taken holds no block: a broken precondition, not a division by 0.
  StridedAxes empty = layout({{0, 4}, {4, 1}});
  // The inner axis covers 4 of the 8 positions, so the search for the remaining factor of 2
  // arrives at the size-0 axis.
  EXPECT_EQ(base::testing::panic_message([&] { empty.keep_innermost(8); }),
            "the axis None=0:4 of an innermost block has no positions");
  // Both parts keep their original strides, and the whole axis list may end up inside, as it does
  // for 5.
  const StridedAxes dense = layout({{2, 12}, {3, 4}, {4, 1}});
  const auto [outer5, inner5] = split_dense_inner(dense.axes, 5);
  EXPECT_THAT(outer5, ::testing::IsEmpty());
  EXPECT_EQ(inner5, dense.axes);
  const auto [outer4, inner4] = split_dense_inner(dense.axes, 4);
  EXPECT_EQ(text(StridedAxes{outer4, 0}), "0:[None=2:12, None=3:4]");
  EXPECT_EQ(text(StridedAxes{inner4, 0}), "0:[None=4:1]");
  // The innermost stride is 2, not 1, so no dense inner part exists and both axes are outer.
  const auto [outer2, inner2] = split_dense_inner(layout({{2, 4}, {3, 2}}).axes, 5);
  EXPECT_EQ(outer2.size(), 2u);
  EXPECT_THAT(inner2, ::testing::IsEmpty());
}

// A random layout of rank 0 to 5 (sizes 0 to 4, strides -6 to 6) whose elements all lie at
// non-negative positions.
StridedAxes random_layout(std::mt19937_64& random) {
  StridedAxes shape;
  const auto rank = std::uniform_int_distribution<std::size_t>(0, 5)(random);
  // Sums the furthest each negative stride can reach below the base.
  int64_t lowest = 0;
  for (std::size_t k = 0; k < rank; ++k) {
    const uint64_t size = std::uniform_int_distribution<uint64_t>(0, 4)(random);
    const int64_t stride = std::uniform_int_distribution<int64_t>(-6, 6)(random);
    shape.axes.push_back(StridedAxis{NoneTag{}, size, stride});
    // Size 0 is skipped because size - 1 is unsigned and would wrap.
    if (size > 0 && stride < 0) lowest += static_cast<int64_t>(size - 1) * stride;
  }
  // Lifts the lowest position to between 0 and 3. A lone axis of size 4 and stride -6 reaches -18,
  // so its base is 18 to 21. Strides may be 0 or clash, so positions can repeat.
  shape.base = -lowest + std::uniform_int_distribution<int64_t>(0, 3)(random);
  return shape;
}

TEST(StridedWalks, AgreeWithNaiveIndexing) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 random(20240611);
  for (int round = 0; round < 400; ++round) {
    const StridedAxes shape = random_layout(random);
    const std::vector<int64_t> expected = naive_offsets(shape);
    auto [walk, base] = shape.offsets();
    ASSERT_EQ(walked(std::move(walk), base), expected) << text(shape);
    // Rank 0 has no axis to look up, and the modulo below would divide by zero.
    if (!shape.axes.empty()) {
      // A lookup table that holds each position's own offset walks the same elements.
      const std::size_t looked_up = round % shape.axes.size();
      const StridedAxis& axis = shape.axes[looked_up];
      std::vector<int64_t> relative = expected;
      std::vector<uint16_t> table;
      // Entry i stands in for index * stride, so the table acts exactly like a stride of 7 on that
      // axis.
      for (uint64_t i = 0; i < axis.size; ++i) table.push_back(static_cast<uint16_t>(7 * i));
      StridedAxes shifted = shape;
      shifted.axes[looked_up].stride = 7;
      // The base passed is 0 because this walk already yields absolute positions, unlike the one
      // from offsets().
      ASSERT_EQ(walked(shape.offsets_with_lookup(AxisSelector(IndexSelector{looked_up}), table), 0),
                naive_offsets(shifted))
          << text(shape);
    }
    // Two layers: the outer result carries an overflow error, the inner optional is empty when the
    // layout has no elements.
    const auto range = element_range(shape.axes, shape.base).value();
    if (expected.empty()) {
      EXPECT_FALSE(range.has_value());
      EXPECT_EQ(layout_volume(shape.axes, shape.base).value(), 0u);
    } else {
      const auto [low, high] = std::minmax_element(expected.begin(), expected.end());
      EXPECT_EQ(range, (ElementRange{*low, *high})) << text(shape);
      // The volume counts from position 0, not from the lowest element, so it is the highest
      // position plus one.
      EXPECT_EQ(layout_volume(shape.axes, shape.base).value(), static_cast<uint64_t>(*high) + 1);
    }
  }
}

// A layout of the sizes whose positions are distinct: dense strides of the axes in a random
// order, some padded, some reversed.
StridedAxes injective_layout(std::span<const StridedAxis> axes, std::mt19937_64& random) {
  std::vector<std::size_t> order(axes.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  StridedAxes shape{std::vector<StridedAxis>(axes.begin(), axes.end()), 0};
  int64_t stride = std::uniform_int_distribution<int64_t>(1, 2)(random);
  // Strides are handed out from the last entry of the shuffled order to the first, so the smallest
  // stride can land on any axis.
  for (auto k = order.rbegin(); k != order.rend(); ++k) {
    StridedAxis& axis = shape.axes[*k];
    const bool reversed = std::bernoulli_distribution(0.3)(random);
    axis.stride = reversed ? -stride : stride;
    // A reversed axis starts at its far end to keep positions at 0 or above: size 3 with stride -2
    // adds 4 and visits 4, 2, 0.
    if (reversed && axis.size > 0) shape.base += static_cast<int64_t>(axis.size - 1) * stride;
    // The next stride is at least size * stride, beyond everything the axes so far can span, which
    // keeps positions distinct. Size 3 at stride 1 is followed by 3 or, padded, 4. The max keeps
    // an empty axis from turning the stride into 0.
    stride *=
        static_cast<int64_t>(std::max<uint64_t>(axis.size, 1)) + std::uniform_int_distribution<int64_t>(0, 1)(random);
  }
  return shape;
}

// Gathers a random layout into a dense buffer, scatters that into a second layout and gathers it
// back. The first step is checked against naive_offsets, the rest by comparing with the gathered
// values.
template <class T>
void check_round_trips(std::mt19937_64& random) {
  for (int round = 0; round < 200; ++round) {
    const StridedAxes source = random_layout(random);
    const std::vector<int64_t> positions = naive_offsets(source);
    std::vector<T> source_elements(layout_volume(source.axes, source.base).value() + 2);
    // Values wrap in uint8_t, but the factor 3 is odd, so fewer than 256 elements still all
    // differ.
    for (std::size_t i = 0; i < source_elements.size(); ++i) source_elements[i] = static_cast<T>(3 * i + 1);
    std::vector<uint64_t> sizes;
    for (const StridedAxis& axis : source.axes) sizes.push_back(axis.size);
    // Dense order has the last axis fastest, the same order as naive_offsets, so gathered[k] pairs
    // with positions[k].
    const StridedAxes dense = StridedAxes::from_sizes(sizes).value();
    std::vector<T> gathered(positions.size(), 0);
    ASSERT_TRUE(copy_strided<T>(source, source_elements, dense, gathered).has_value()) << text(source);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      ASSERT_EQ(gathered[k], source_elements[static_cast<std::size_t>(positions[k])]) << text(source);
    }
    // The target needs distinct positions: two elements written to one place would lose a value,
    // whereas reading one place twice, as the source may, is harmless.
    const StridedAxes scattered_layout = injective_layout(source.axes, random);
    std::vector<T> scattered(layout_volume(scattered_layout.axes, scattered_layout.base).value(), 0);
    ASSERT_TRUE(copy_strided<T>(dense, gathered, scattered_layout, scattered).has_value()) << text(scattered_layout);
    std::vector<T> back(gathered.size(), 0);
    ASSERT_TRUE(copy_strided<T>(scattered_layout, scattered, dense, back).has_value());
    ASSERT_EQ(back, gathered) << text(source) << " through " << text(scattered_layout);
  }
}

TEST(StridedCopy, RoundTripsThroughRandomLayouts) {
  // One generator serves all four element widths, so each continues the sequence and meets other
  // layouts.
  std::mt19937_64 random(7);
  check_round_trips<uint8_t>(random);
  check_round_trips<uint16_t>(random);
  check_round_trips<uint32_t>(random);
  check_round_trips<uint64_t>(random);
}

}  // namespace
}  // namespace npu_ir_common
