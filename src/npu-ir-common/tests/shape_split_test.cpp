// Splitting shapes along common axes, and the shape indexer that pairs the positions of two
// layouts of the same labelled data.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu-ir-common/shape/shape_indexer.h"
#include "npu-ir-common/shape/split_common_axes.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using Axes = std::vector<TaggedAxis>;

using shape_test::axes_text;

// The shapes after split_common_axes, or its error.
std::string split(std::vector<Axes> shapes, std::set<std::string> excluded = {}) {
  // The views edit the axis lists in shapes, which is why the texts below are read from shapes and
  // not from the views. On an error the lists are not printed.
  std::vector<TaggedAxesSplit> views;
  for (Axes& axes : shapes) views.emplace_back(axes);
  std::vector<SplitAxes*> pointers;
  // Addresses are taken only once the vector of views is full, because growing it could move the
  // views and leave earlier pointers dangling.
  for (TaggedAxesSplit& view : views) pointers.push_back(&view);
  const auto result = split_common_axes(pointers, excluded);
  if (!result) return result.error().message();
  std::vector<std::string> texts;
  for (const Axes& axes : shapes) texts.push_back(axes_text(axes));
  return fmt::format("{}", fmt::join(texts, " "));
}

TEST(SplitCommonAxes, RefinesEveryLabel) {
  // Each axis of a label marks its stride and its stride times its size as boundaries, and the
  // axes are cut at the boundaries of all shapes. H_4=2 marks 4 and 8, H_1=8 marks 1 and 8, so the
  // latter becomes H_1=4 and H_4=2. Each boundary has to divide the next: sizes 6 and 4 give 1, 4,
  // 6 and fail. None, Dummy and Broadcast axes are left whole.
  const struct {
    std::vector<Axes> shapes;
    std::set<std::string> excluded;
    std::string outcome;
  } cases[] = {
      {{{{LS("C", 1), 64}}, {{LS("C", 1), 8}, {LS("C", 8), 8}}}, {}, "[C_1=8, C_8=8] [C_1=8, C_8=8]"},
      {{{{LS("H", 4), 2}, {LS("C", 1), 64}}, {{LS("C", 8), 8}, {LS("H", 1), 8}, {LS("C", 1), 8}}},
       {},
       "[H_4=2, C_1=8, C_8=8] [C_8=8, H_1=4, H_4=2, C_1=8]"},
      {{{{LS("C", 1), 6}}, {{LS("C", 1), 4}}},
       {},
       "Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`"},
      {{{{LS("C", 1), 64}, {Broadcast(), 4}}}, {}, "[C_1=64, Broadcast=4]"},
      {{{{LS("C", 1), 64}}, {{LS("C", 1), 8}, {LS("C", 8), 8}}}, {"C"}, "[C_1=64] [C_1=8, C_8=8]"},
      {{{{LS("C", 1), 64}, {None(), 6}, {Dummy(), 2}}, {{LS("C", 1), 8}, {LS("C", 8), 8}, {None(), 3}, {Dummy(), 4}}},
       {},
       "[C_1=8, C_8=8, None=6, Dummy=2] [C_1=8, C_8=8, None=3, Dummy=4]"},
      // A Label axis gives its boundaries but is not cut.
      {{{{L("C"), 64}}, {{LS("C", 1), 8}, {LS("C", 8), 8}}}, {}, "[C=64] [C_1=8, C_8=8]"},
      // Boundaries of 0 would be divisors.
      {{{{LS("C", 1), 0}}, {{LS("C", 1), 8}}},
       {},
       "the axis C_1=0 has no boundaries to split C at: its stride or size is 0 or overflows"},
      {{{{LS("C", 0), 4}}, {{LS("C", 1), 8}}},
       {},
       "the axis C_0=4 has no boundaries to split C at: its stride or size is 0 or overflows"},
      {{}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.shapes, c.excluded), c.outcome);
  Axes same = {{LS("C", 1), 8}};
  // Applying a split equal to the axis itself leaves the list unchanged.
  apply_split_to_axes(same, std::vector<TaggedAxis>{{LS("C", 1), 8}});
  EXPECT_EQ(axes_text(same), "[C_1=8]");
}

// The pairs an indexer yields.
std::vector<std::pair<int64_t, int64_t>> pairs(ShapeIndexer indexer) {
  // Reading advances the indexer until it returns nothing, so the function works on its own
  // by-value parameter.
  std::vector<std::pair<int64_t, int64_t>> all;
  while (const auto pair = indexer.next()) all.push_back(*pair);
  return all;
}

std::vector<std::pair<int64_t, int64_t>> pairs_of(const StridedShape& target, const StridedShape& own,
                                                  std::vector<LabelLimit> limits = {}) {
  // In each pair the target position comes first and the own position second.
  return pairs(ShapeIndexer::create(target, own, limits).value());
}

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

TEST(SplitCommonAxes, CommonSplitOfOneLabel) {
  const AxisTagLabel c = AxisTagLabel::owned("C");
  const auto common = [&](Axes axes, std::set<std::string> excluded = {}) {
    // Two layers of result are told apart: an error, and a success that may hold no split at all,
    // as for an excluded label.
    const auto result = common_label_split(c, axes, excluded);
    if (!result) return "error: " + result.error().message();
    return *result ? axes_text(**result) : "nothing";
  };
  // C=32 marks 1 and 32, and the strided axes add 4, so the cuts are 1 to 4 and 4 to 32, sizes 4
  // and 8.
  EXPECT_EQ(common({{L("C"), 32}, {LS("C", 1), 4}, {LS("C", 4), 8}}), "[C_1=4, C_4=8]");
  EXPECT_EQ(common({{L("C"), 8}, {L("C"), 8}}), "[C_1=8]");
  // Size 1 marks only the point 1, which leaves no interval: the result is an empty list, not the
  // absence of a split.
  EXPECT_EQ(common({{L("C"), 1}}), "[]");
  EXPECT_EQ(common({{L("C"), 2}, {L("C"), 3}}),
            "error: Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`");
  // The points are 1, 3, 24 and 32, and 24 does not divide 32.
  EXPECT_EQ(common({{L("C"), 32}, {LS("C", 1), 3}, {LS("C", 3), 8}}),
            "error: Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`");
  EXPECT_EQ(common({{L("C"), 4}}, {"C"}), "nothing");
  // The sparse axis takes part under the label C: its points are 2 and 8, which give one piece of
  // size 4 with stride 2.
  EXPECT_EQ(common({{Sparse("s", 4, 1, "C", 2), 4}}), "[C_2=4]");
  // A point of 0 has nothing to divide.
  EXPECT_EQ(common({{L("C"), 4}, {L("C"), 0}}),
            "error: the axis C=0 has no boundaries to split C at: its stride or size is 0 or overflows");
}

TEST(ShapeIndexer, PairsPositionsByLabel) {
  const StridedShape same{{{LS("C", 4), 2, 4}, {LS("C", 1), 4, 1}}, 3};
  Pairs identity;
  // The eight positions start at the offset 3 and end at 10.
  for (int64_t k = 3; k < 11; ++k) identity.push_back({k, k});
  EXPECT_EQ(pairs_of(same, same), identity);
  // Transposed: the target's W axis (stride 2) is outermost.
  const StridedShape hw{{{L("H"), 2, 3}, {L("W"), 3, 1}}, 0};
  const StridedShape wh{{{L("W"), 3, 2}, {L("H"), 2, 1}}, 0};
  // The walk follows the target's axes with the last one fastest, so H moves before W. For w=0 and
  // h=1 the target is at 1 and the own layout at 3.
  EXPECT_EQ(pairs_of(wh, hw), (Pairs{{0, 0}, {1, 3}, {2, 1}, {3, 4}, {4, 2}, {5, 5}}));
  // One own axis for a label that the target splits in two.
  const StridedShape whole{{{LS("C", 1), 8, 1}}, 0};
  const StridedShape halves{{{LS("C", 4), 2, 1}, {LS("C", 1), 4, 2}}, 0};
  // Element 4 is the first of the second half: the target puts it at 1, next to element 0.
  EXPECT_EQ(pairs_of(halves, whole), (Pairs{{0, 0}, {2, 1}, {4, 2}, {6, 3}, {1, 4}, {3, 5}, {5, 6}, {7, 7}}));
  // An own axis without a target axis of its label stays at its first position.
  const StridedShape extra{{{L("H"), 2, 3}, {L("X"), 4, 1}}, 0};
  EXPECT_EQ(pairs_of(StridedShape{{{L("H"), 2, 1}, {L("Y"), 1, 5}}, 0}, extra), (Pairs{{0, 0}, {1, 3}}));
  // A target without axes yields a single pair, made of the two offsets.
  EXPECT_EQ(pairs_of(StridedShape{{}, 4}, extra), (Pairs{{4, 0}}));
}

TEST(ShapeIndexer, LimitsBroadcastsAndDummies) {
  const StridedShape c8{{{LS("C", 1), 8, 1}}, 0};
  // Several limits on one label combine to the smallest, 2 here.
  EXPECT_EQ(pairs_of(c8, c8, {{"C", 2}, {"C", 5}}), (Pairs{{0, 0}, {1, 1}}));
  // A limit on a label that the shapes lack has no effect.
  EXPECT_EQ(pairs_of(c8, c8, {{"H", 2}}).size(), 8u);
  // A limit of 0 leaves nothing to read, also along an axis of one position.
  const StridedShape hc{{{L("H"), 1, 8}, {LS("C", 1), 8, 1}}, 0};
  EXPECT_EQ(pairs_of(c8, c8, {{"C", 0}}), Pairs{});
  EXPECT_EQ(pairs_of(hc, hc, {{"H", 0}}), Pairs{});
  EXPECT_EQ(pairs_of(hc, hc, {{"H", 1}}).size(), 8u);
  const StridedShape own{{{L("H"), 2, 100}, {Broadcast(), 2, 10}, {Broadcast(), 3, 1}, {Dummy(), 4, 1000}}, 0};
  const StridedShape target{{{L("H"), 2, 7}}, 0};
  const Pairs broadcast = pairs_of(target, own);
  // H gives 2 positions and the broadcasts 2 * 3 copies. The Dummy axis adds no pairs, as its
  // stride of 1000 never shows up.
  ASSERT_EQ(broadcast.size(), 12u);
  // The target position repeats for each copy, with the first broadcast axis running fastest: 0,
  // 10, 1, 11. H advances after all six copies.
  EXPECT_EQ(Pairs(broadcast.begin(), broadcast.begin() + 7),
            (Pairs{{0, 0}, {0, 10}, {0, 1}, {0, 11}, {0, 2}, {0, 12}, {7, 100}}));
}

TEST(ShapeIndexer, RefusesCountersThatDoNotPair) {
  const StridedShape short_own{{{LS("C", 1), 4, 1}}, 0};
  const StridedShape target{{{LS("C", 1), 8, 1}}, 0};
  // The target needs eight positions of C but the own shape has only four, so creation fails
  // instead of yielding a partial pairing.
  EXPECT_EQ(ShapeIndexer::create(target, short_own, {}).error().message(),
            "Condition failed: `indexers.iter().zip(indexers_in_lowered_shape.iter()).all(|(a, b)| "
            "is_valid_indexer_pairs(a, b))`");
  EXPECT_FALSE(is_valid_indexer_pairs(std::vector<CounterAxis>{}, std::vector<CounterAxis>{{4, 1, 1}}));
  EXPECT_FALSE(is_valid_indexer_pairs(std::vector<CounterAxis>{{4, 0, 1}}, std::vector<CounterAxis>{{4, 1, 1}}));
  // Different splits of one range still pair: 2 steps of 4 with 4 steps of 1 cover the same eight
  // positions as 8 steps of 1.
  EXPECT_TRUE(
      is_valid_indexer_pairs(std::vector<CounterAxis>{{2, 4, 0}, {4, 1, 0}}, std::vector<CounterAxis>{{8, 1, 0}}));
}

TEST(ShapeIndexer, GroupsAndContiguousStrides) {
  const std::vector<StridedAxis> axes = {{LS("C", 1), 2, 1},  {LS("C", 8), 3, 1},  {L("H"), 4, 1},
                                         {Broadcast(), 5, 0}, {Broadcast(), 6, 0}, {L("C"), 7, 1},
                                         {LS("C/i", 1), 8, 1}};
  // Groups come out in the order of their first axis. C_1 and C_8 share a group although their
  // strides differ, while the plain label C and the label C/i each get their own.
  const auto groups = group_axes_by_tag(axes);
  std::vector<std::string> texts;
  for (const auto& [key, group] : groups) {
    std::vector<uint64_t> sizes;
    for (const StridedAxis* axis : group) sizes.push_back(axis->size);
    texts.push_back(fmt::format("{}: {}", key, fmt::join(sizes, " ")));
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("C_1: 2 3", "H: 4", "Broadcast: 5 6", "C: 7", "C/i_1: 8"));
  EXPECT_EQ(group_axes_by_tag({}).size(), 0u);
  const std::vector<const StridedAxis*> refs = {&axes[0], &axes[1], &axes[2]};
  // Here the first axis is the fastest, starting from the given 1: then 1 * 2 = 2 and 2 * 3 = 6.
  // The size of the last axis does not enter.
  EXPECT_THAT(contiguous_strides(refs, 1), ::testing::ElementsAre(1, 2, 6));
  EXPECT_THAT(contiguous_strides(std::span(refs).first(1), 1), ::testing::ElementsAre(1));
  EXPECT_THAT(contiguous_strides({}, 1), ::testing::IsEmpty());
}

}  // namespace
}  // namespace npu_ir_common
