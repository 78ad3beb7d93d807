/*
 * Checks how an order between two sequences is found, strictly or loosely, and how it is applied
 * to items and labels. Entry i of a Permutation is the source position of the item that ends up at
 * place i. Mismatches come back as error results, whereas apply_permutation panics on an order
 * that does not fit. Most tests run a table of cases through one function.
 */
#include "vod-izodo/permutation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"

namespace vod_izodo {
namespace {

using Texts = std::vector<std::string>;

struct OrderCase {
  Texts from;
  Texts to;
  base::Result<Permutation, std::string> expected;
};

// Reduces the report to its text, so that a whole result, order or error, can be compared with a
// table entry in one step.
base::Result<Permutation, std::string> message_of(base::Result<Permutation, base::Report> result) {
  return std::move(result).transform_error([](base::Report report) { return report.message(); });
}

TEST(PermutationBetween, FindsTheOrderOrNamesWhySequencesDoNotMatch) {
  const auto error = [](std::string text) { return base::unexpected(std::move(text)); };
  // Equal items are matched first to first: the two "x" take positions 0 and 2 of the target in
  // source order, giving {0, 2, 1}. A second "a" with no unused partner is incompatible; a source
  // item left over after all targets matched is reported as a length difference.
  const OrderCase cases[] = {
      {{}, {}, Permutation{}},
      {{"a", "b", "c"}, {"c", "a", "b"}, Permutation{2, 0, 1}},
      {{"x", "x", "y"}, {"x", "y", "x"}, Permutation{0, 2, 1}},
      {{"a"}, {"a", "a"}, error("incompatible sequences")},
      {{"a", "b"}, {"a", "c"}, error("incompatible sequences")},
      {{"a", "b", "c"}, {"a", "b"}, error("different length of sequences: from_len (3) != permutation.len() (2)")},
  };
  for (const OrderCase& c : cases) {
    EXPECT_EQ(message_of(permutation_between(c.from, c.to)), c.expected);
  }
  // A source walked once, produced on demand.
  EXPECT_EQ(message_of(permutation_between(std::views::iota(0, 3) | std::views::reverse, std::vector{0, 2, 1})),
            (Permutation{2, 0, 1}));
}

TEST(TakeMatchingAxes, TakesEntriesInTargetOrderAndLeavesTheRest) {
  struct Axis {
    std::string tag;
    size_t size;
  };
  // Axes of size 1 are passed over even when an entry has their tag, as the fourth case shows.
  const auto unit = [](const Axis& axis) { return axis.size == 1; };
  const auto same_tag = [](const std::string& entry, const Axis& axis) { return entry == axis.tag; };
  const struct {
    std::vector<Axis> target;
    Texts list;
    std::optional<Permutation> taken;
    Texts left;
  } cases[] = {
      {{{"x", 4}, {"y", 1}, {"z", 3}}, {"z", "x"}, Permutation{1, 0}, {}},
      {{{"x", 2}, {"x", 2}}, {"x", "x"}, Permutation{0, 1}, {}},
      {{{"x", 2}, {"w", 5}}, {"x", "y"}, std::nullopt, {"y"}},
      {{{"x", 1}, {"y", 1}}, {"x", "y"}, Permutation{}, {"x", "y"}},
      {{{"x", 2}}, {"x", "y"}, Permutation{0}, {"y"}},
  };
  for (const auto& c : cases) {
    // Built anew for each case because the call removes what it takes. Numbers refer to the
    // original list: for {"z", "x"}, x is 1 and z is 0. In the third case "w" has no entry, so the
    // result is empty, yet "x" is already gone.
    auto entries = numbered_entries(c.list);
    EXPECT_EQ(take_matching_axes(c.target, entries, same_tag, unit), c.taken);
    Texts left;
    for (const auto& [position, tag] : entries) left.push_back(tag.get());
    EXPECT_EQ(left, c.left);
  }
}

TEST(LoosePermutationBetween, SkipsMissingItemsButNeedsALeadingRange) {
  const auto error = [](std::string text) { return base::unexpected(std::move(text)); };
  // Target items unknown to the source are skipped, but the positions found must fill 0 to n - 1
  // without a gap. {"A", "C"} finds 0 and 2, misses 1 and is refused.
  const OrderCase cases[] = {
      {{"A", "B", "C"}, {"B", "A"}, Permutation{1, 0}},
      {{"A", "B", "C"}, {"A", "X", "B", "C"}, Permutation{0, 1, 2}},
      {{"A", "B", "C"}, {"A", "C"}, error("invalid permutation")},
      {{"A", "B", "C"}, {}, Permutation{}},
  };
  for (const OrderCase& c : cases) {
    EXPECT_EQ(message_of(loose_permutation_between(c.from, c.to)), c.expected);
  }
}

TEST(ApplyPermutation, ReordersInPlaceAndRefusesAnOrderThatCannotIndexTheItems) {
  // The first two orders are inverses, so reading an order the wrong way round would swap their
  // results.
  const std::vector<std::pair<Permutation, Texts>> cases = {
      {{2, 0, 1}, {"c", "a", "b"}},
      {{1, 2, 0}, {"b", "c", "a"}},
      {{0, 1, 2}, {"a", "b", "c"}},
  };
  for (const auto& [order, expected] : cases) {
    Texts items{"a", "b", "c"};
    apply_permutation<std::string>(order, items);
    EXPECT_EQ(items, expected);
  }
  std::vector<uint64_t> pairs{10, 11, 12, 13};
  apply_permutation<uint64_t>(Permutation{1, 0, 3, 2}, pairs);
  EXPECT_EQ(pairs, (std::vector<uint64_t>{11, 10, 13, 12}));
  std::vector<uint64_t> empty;
  apply_permutation<uint64_t>(Permutation{}, empty);

  // The length in this message is that of the order, 2, not that of the four items.
  EXPECT_EQ(base::testing::panic_message([&] { apply_permutation<uint64_t>(Permutation{1, 0}, pairs); }),
            "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(base::testing::panic_message([&] { apply_permutation<uint64_t>(Permutation{1, 0, 4, 2}, pairs); }),
            "index out of bounds: the len is 4 but the index is 4");
  // The bad order begins with a valid swap, yet the items are untouched: the refusal comes before
  // anything moves.
  EXPECT_EQ(pairs, (std::vector<uint64_t>{11, 10, 13, 12}));
}

TEST(LabelsInOrder, KeepsFirstPlacesAndRefusesPositionsPastTheLabels) {
  const Texts labels{"Width", "Height"};
  EXPECT_EQ(labels_in_order<std::string>(Permutation{1, 0}, labels).value(), (Texts{"Height", "Width"}));
  // A repeated position counts at its first place, so {1, 1, 0} gives the same labels as {1, 0}.
  EXPECT_EQ(labels_in_order<std::string>(Permutation{1, 1, 0}, labels).value(), (Texts{"Height", "Width"}));
  EXPECT_EQ(labels_in_order<std::string>(Permutation{0, 2}, labels).error().message(),
            "axis position 2 is out of range for 2 labels");
}

}  // namespace
}  // namespace vod_izodo
