/*
 * Checks the comparators that put axis lists in order. Each list is handed to stable_sort_by and
 * read back, mostly as the sizes that mark where the axes started. Because the sort is stable,
 * entries that compare equal keep their input order, and many expectations rest on such ties to
 * show what a comparator ignores. Some comparators need a value that may be absent, a label stride
 * or a last list entry, and panic without it. The final test covers sort_tagged_axes, which
 * combines label and stride order.
 */
#include "npu-ir-common/axis/axis_orderings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using namespace sym_test;

// The sizes name the axes, so that a sorted list reads as the order of its inputs.
std::vector<uint64_t> sizes(const auto& axes) {
  std::vector<uint64_t> out;
  // axis_of gives the axis behind a list entry, so one helper reads lists of values, pointers and
  // reference wrappers.
  for (const auto& axis : axes) out.push_back(ordering_detail::axis_of(axis).size);
  return out;
}

TEST(AxisOrderings, ByTagStride) {
  std::vector<TaggedAxis> axes = {{LS("a", 1), 0}, {L("a"), 1}, {LS("a", 2), 2}, {LS("b", 1), 3}, {Broadcast(), 4}};
  auto outer_first = axes;
  stable_sort_by(outer_first, OuterFirstByTagStride{});
  // Just a_2 moves. The axes without a label stride tie with those of stride 1, and the labels a
  // and b are not compared.
  EXPECT_THAT(sizes(outer_first), ::testing::ElementsAre(2, 0, 1, 3, 4));

  std::vector<const TaggedAxis*> refs;
  for (const TaggedAxis& axis : axes) refs.push_back(&axis);
  stable_sort_by(refs, InnerFirstByTagStride{MissingTagStride::CountsAsZero});
  // Counting a missing stride as 0 puts the plain and Broadcast axes, 1 and 4, ahead of stride 1.
  // Counting it as 1, below, leaves them in place among the others.
  EXPECT_THAT(sizes(refs), ::testing::ElementsAre(1, 4, 0, 3, 2));
  auto inner_first = axes;
  stable_sort_by(inner_first, InnerFirstByTagStride{MissingTagStride::CountsAsOne});
  EXPECT_THAT(sizes(inner_first), ::testing::ElementsAre(0, 1, 3, 4, 2));
  EXPECT_EQ(base::testing::panic_message(
                [&] { stable_sort_by(inner_first, InnerFirstByTagStride{MissingTagStride::Stops}); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(AxisOrderings, ByBufferStride) {
  std::vector<StridedAxis> axes = {{None(), 0, 1}, {None(), 1, -8}, {None(), 2, 4}, {None(), 3, -1}, {None(), 4, 4}};
  auto outer_first = axes;
  stable_sort_by(outer_first, OuterFirstByStride{});
  // The order is by signed value, descending: 4, 4, 1, -1, -8. By absolute value, below, -1 ties
  // with 1 and -8 comes last.
  EXPECT_THAT(sizes(outer_first), ::testing::ElementsAre(2, 4, 0, 3, 1));
  std::vector<std::reference_wrapper<const StridedAxis>> refs(axes.begin(), axes.end());
  stable_sort_by(refs, InnerFirstByAbsStride{});
  EXPECT_THAT(sizes(refs), ::testing::ElementsAre(0, 3, 2, 4, 1));
}

TEST(AxisOrderings, RecordOrders) {
  const StridedAxis minus{L("t"), 2, -1};
  const StridedAxis plus{L("t"), 2, 1};
  const StridedAxis bigger{L("t"), 3, -9};
  // Records compare by tag, then size, then stride, so the larger size decides before the stride
  // of -9 is looked at.
  EXPECT_LT(minus, plus);
  EXPECT_LT(plus, bigger);
  // The kind of tag decides before its text: a plain label sorts ahead of a label with stride,
  // even z against a.
  EXPECT_LT((TaggedAxis{L("z"), 9}), (TaggedAxis{LS("a", 0), 1}));
  EXPECT_LT((TaggedAxis{L("a"), 2}), (TaggedAxis{L("a"), 3}));
}

TEST(AxisOrderings, ByLabelPrefixAndLabelsOuterFirst) {
  std::vector<std::pair<std::string, int>> entries = {{"ab", 0}, {"a/w", 1}, {"a", 2}, {"", 3}};
  stable_sort_by(entries, ByLabelPrefix{});
  // Only the text before the slash counts. a/w and a tie and keep their input order, whereas
  // comparing whole strings would put a first.
  EXPECT_THAT(entries,
              ::testing::ElementsAre(std::pair<std::string, int>{"", 3}, std::pair<std::string, int>{"a/w", 1},
                                     std::pair<std::string, int>{"a", 2}, std::pair<std::string, int>{"ab", 0}));

  const std::vector<StridedAxis> layout = {{L("c"), 3, 1},  {Broadcast(), 2, 0}, {L("h"), 2, 8},
                                           {L("n"), 1, 64}, {L("h/w"), 4, 2},    {None(), 5, 100}};
  // A label takes the place of its outermost axis: h stands at stride 8 and h/w at stride 2 does
  // not repeat it. None and Broadcast have no label to list, even at stride 100.
  EXPECT_THAT(labels_outer_first(layout), ::testing::ElementsAre("n", "h", "c"));
}

TEST(AxisOrderings, MatchingLabelFirst) {
  const std::vector<StridedAxis> axes = {{L("#"), 0, 1}, {L("x"), 1, 1}, {Dummy(), 2, 1}, {L("x"), 3, 1}};
  std::vector<std::pair<std::size_t, const StridedAxis*>> pairs;
  for (std::size_t i = 0; i < axes.size(); ++i) pairs.emplace_back(i, &axes[i]);
  auto general = pairs;
  stable_sort_by(general, MatchingLabelFirst{"x"});
  // The two matches move to the front in their input order and the others follow in theirs.
  EXPECT_THAT(sizes(std::vector{general[0].second, general[1].second, general[2].second, general[3].second}),
              ::testing::ElementsAre(1, 3, 0, 2));
  auto dummy_search = pairs;
  stable_sort_by(dummy_search, MatchingLabelFirst{"#", true});
  EXPECT_EQ(dummy_search.front().first, 0u);
  auto no_wanted = pairs;
  stable_sort_by(no_wanted, MatchingLabelFirst{});
  // Without a wanted label all entries tie, so the list must come back untouched.
  EXPECT_EQ(no_wanted, pairs);
}

TEST(AxisOrderings, ClassesPositionsRangesAndStrideLists) {
  // Rank is the place in this list, not the value of the enumerator, so the caller chooses the
  // order.
  const AxisClass reversed[] = {AxisClass::Access, AxisClass::InSlice, AxisClass::Chip};
  std::vector<std::pair<AxisClass, int>> entries = {
      {AxisClass::Chip, 0}, {AxisClass::InSlice, 1}, {AxisClass::Access, 2}, {AxisClass::InSlice, 3}};
  stable_sort_by(entries, ByClassPosition<AxisClass>{reversed});
  EXPECT_THAT(entries, ::testing::ElementsAre(std::pair{AxisClass::Access, 2}, std::pair{AxisClass::InSlice, 1},
                                              std::pair{AxisClass::InSlice, 3}, std::pair{AxisClass::Chip, 0}));

  std::vector<int64_t> positions = {1, -3, 7, 1};
  stable_sort_by(positions, PositionsDescending{});
  EXPECT_THAT(positions, ::testing::ElementsAre(7, 1, 1, -3));

  struct PadRange {
    uint64_t start, end;
    bool operator==(const PadRange&) const = default;
  };
  std::vector<PadRange> ranges = {{2, 4}, {0, 2}, {0, 1}};
  stable_sort_by(ranges, ByStart{});
  // The end is not compared, so {0, 2} stays ahead of {0, 1}.
  EXPECT_THAT(ranges, ::testing::ElementsAre(PadRange{0, 2}, PadRange{0, 1}, PadRange{2, 4}));

  struct Group {
    std::vector<int64_t> strides;
  };
  std::vector<Group> groups = {{{4, 1}}, {{0}}, {{2, 8}}};
  // The last entry of each list decides: 8 beats 1 and 0, although the first group starts with the
  // larger 4.
  stable_sort_by(groups, ByLastStrideDescending{});
  EXPECT_EQ(groups[0].strides.back(), 8);
  EXPECT_EQ(groups[2].strides.back(), 0);
  // An empty stride list has no last entry, so it may not take part in this sort.
  groups.push_back({});
  EXPECT_EQ(base::testing::panic_message([&] { stable_sort_by(groups, ByLastStrideDescending{}); }),
            "called `Option::unwrap()` on a `None` value");
}

TEST(SortTaggedAxes, GroupsByLabelThenOuterFirst) {
  std::vector<TaggedAxis> axes = {{L("b"), 0},         {L("a"), 1},      {None(), 2},
                                  {LS("a", 4), 3},     {LS("a", 16), 4}, {Broadcast(), 5},
                                  {Sym("a", C(9)), 6}, {L("ab"), 7},     {Dummy(), 8}};
  sort_tagged_axes(axes);
  // Axes without a label come first in input order. Group a follows with strides 16 and 4, then
  // the plain and the symbolic axis: the symbolic stride ranks as 1 even though it is the constant
  // 9. The label ab sorts after the whole of group a.
  EXPECT_THAT(sizes(axes), ::testing::ElementsAre(2, 5, 8, 4, 3, 1, 6, 7, 0));
}

}  // namespace
}  // namespace npu_ir_common
