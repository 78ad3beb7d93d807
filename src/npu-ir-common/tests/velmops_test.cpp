/*
 * Checks the functions that edit lists of strided axes: inserting, untagging, dropping and
 * merging, and stepping. Results are compared as text, each axis written as tag=size:stride,
 * outermost first in the merging cases. The table tests work on a copy of each case's axes,
 * because the functions change the list they are given. Misuse shows up in two ways: a bad
 * position panics in insert_axis and merge_axes_between, while step_axis returns an error.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/velmops.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "shape_test_support.h"
#include "tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using sym_test::V;
using velmops::insert_axis;
using velmops::merge_axes_between;
using velmops::squeeze_axes_around;
using velmops::step_axis;
using velmops::untag_axes_except;

// Pairs sizes and strides by position. The strides are indexed without a check, so there must be
// at least as many of them as sizes.
std::vector<StridedAxis> untagged_axes(std::vector<uint64_t> sizes, std::vector<int64_t> strides) {
  std::vector<StridedAxis> axes;
  for (std::size_t i = 0; i < sizes.size(); ++i) axes.push_back({None(), sizes[i], strides[i]});
  return axes;
}

using shape_test::axes_text;

TEST(Velmops, InsertAxis) {
  const std::vector<StridedAxis> three = {{L("a"), 2, 1}, {L("b"), 3, 2}, {L("c"), 4, 6}};
  std::vector<StridedAxis> axes = three;
  EXPECT_EQ(axes_text(insert_axis(axes, 0, {Dummy(), 1, 0})), "[Dummy=1:0, a=2:1, b=3:2, c=4:6]");
  axes = three;
  EXPECT_EQ(axes_text(insert_axis(axes, 2, {Dummy(), 1, 0})), "[a=2:1, b=3:2, Dummy=1:0, c=4:6]");
  axes = three;
  // The position must name an existing axis, so an axis cannot be appended by passing the number
  // of axes.
  EXPECT_EQ(base::testing::panic_message([&] { insert_axis(axes, 3, {Dummy(), 1, 0}); }),
            "cannot insert an axis before position 3 of 3 axes");
}

TEST(Velmops, UntagAxes) {
  std::vector<StridedAxis> axes = {{L("a"), 2, 1}, {L("b"), 3, 2}, {L("c"), 4, 6}, {L("b"), 5, 24}};
  // Only the first axis tagged b keeps its tag; the later one, of size 5, loses it. Sizes and
  // strides do not change.
  untag_axes_except(axes, L("b"));
  EXPECT_EQ(axes_text(axes), "[None=2:1, b=3:2, None=4:6, None=5:24]");
  untag_axes_except(axes, std::nullopt);
  EXPECT_EQ(axes_text(axes), "[None=2:1, None=3:2, None=4:6, None=5:24]");
  std::vector<StridedAxis> empty;
  untag_axes_except(empty, std::nullopt);
  EXPECT_TRUE(empty.empty());
}

TEST(Velmops, SqueezeAxesAround) {
  // Axes of size 1 and 0 are dropped even when merging is off. Two neighbours merge when the outer
  // stride equals the inner size times the inner stride, and the result keeps the inner stride:
  // 3:4 and 4:1 fit because 4 = 4 * 1, but 2:5 and 4:1 do not.
  const struct {
    std::vector<StridedAxis> axes;
    bool merge;
    // The axis with this tag splits the list, and each side is squeezed on its own.
    std::optional<AxisTag> tag;
    // The largest size a merged axis may reach; without it there is no bound.
    std::optional<uint64_t> limit;
    std::string squeezed;
  } cases[] = {
      {untagged_axes({1, 4, 0, 8}, {32, 8, 8, 1}), false, std::nullopt, std::nullopt, "[None=4:8, None=8:1]"},
      {untagged_axes({2, 3, 4}, {12, 4, 1}), true, std::nullopt, std::nullopt, "[None=24:1]"},
      // Greedy from the outer end: 2 * 3 fits the limit, 6 * 4 does not.
      {untagged_axes({2, 3, 4}, {12, 4, 1}), true, std::nullopt, 20, "[None=6:4, None=4:1]"},
      {untagged_axes({2, 4}, {5, 1}), true, std::nullopt, std::nullopt, "[None=2:5, None=4:1]"},
      // Nothing merges across the splitting axis, which stays even at size 1.
      {{{None(), 2, 12}, {Dummy(), 3, 4}, {None(), 4, 1}},
       true,
       Dummy(),
       std::nullopt,
       "[None=2:12, Dummy=3:4, None=4:1]"},
      {{{None(), 2, 12}, {Dummy(), 1, 4}, {None(), 1, 1}}, true, Dummy(), std::nullopt, "[None=2:12, Dummy=1:4]"},
      // A tag no axis carries leaves one stretch.
      {untagged_axes({2, 3, 4}, {12, 4, 1}), true, L("x"), std::nullopt, "[None=24:1]"},
      {{}, true, std::nullopt, std::nullopt, "[]"},
      // Contiguous axes whose tags do not merge stay apart.
      {{{Sym("n", V("k")), 2, 4}, {Sym("n", V("k")), 4, 1}},
       true,
       std::nullopt,
       std::nullopt,
       "[sym_n_k=2:4, sym_n_k=4:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(axes_text(c.axes));
    // The axes are copied because the case is const and the call edits its argument.
    std::vector<StridedAxis> axes = c.axes;
    squeeze_axes_around(axes, c.merge, c.tag, c.limit);
    EXPECT_EQ(axes_text(axes), c.squeezed);
  }
}

TEST(Velmops, MergeAxesBetween) {
  const struct {
    std::vector<StridedAxis> axes;
    // Positions in the list before merging. Their order does not matter and duplicates are
    // harmless, as {1, 3, 1} shows.
    std::vector<std::size_t> kept;
    // The limit is inclusive: with 12, sizes 3 and 4 merge to 12, and the following 5 stays apart
    // because 60 is too large.
    std::optional<uint64_t> limit;
    std::string merged;
  } cases[] = {
      // Each run between kept axes merges on its own; kept axes stay, even at size 1.
      {untagged_axes({2, 3, 4, 5, 6, 7}, {2520, 840, 210, 42, 7, 1}),
       {2, 4},
       std::nullopt,
       "[None=6:840, None=4:210, None=5:42, None=6:7, None=7:1]"},
      {untagged_axes({2, 1, 4, 1}, {4, 4, 1, 1}), {1, 3, 1}, std::nullopt, "[None=2:4, None=1:4, None=4:1, None=1:1]"},
      {untagged_axes({2, 3, 4}, {12, 4, 1}), {}, std::nullopt, "[None=24:1]"},
      {untagged_axes({2, 3, 4, 5}, {60, 20, 5, 1}), {0}, 12, "[None=2:60, None=12:5, None=5:1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(axes_text(c.axes));
    std::vector<StridedAxis> axes = c.axes;
    merge_axes_between(axes, c.kept, true, c.limit);
    EXPECT_EQ(axes_text(axes), c.merged);
  }
  std::vector<StridedAxis> axes = untagged_axes({2, 3}, {3, 1});
  // Valid positions for two axes are 0 and 1, so 2 panics.
  EXPECT_EQ(base::testing::panic_message([&] { merge_axes_between(axes, {2}, true, std::nullopt); }),
            "kept axis 2 is past the 2 axes");
}

TEST(Velmops, StepAxis) {
  std::vector<StridedAxis> axes = {{L("a"), 2, 30}, {L("b"), 10, 3}};
  // Ten elements stepped by 4 leave positions 0, 4 and 8, hence size 3, and the stride grows from
  // 3 to 12. A factor of 1 changes nothing.
  ASSERT_TRUE(step_axis(axes, LastSelector{}, 4).has_value());
  EXPECT_EQ(axes_text(axes), "[a=2:30, b=3:12]");
  ASSERT_TRUE(step_axis(axes, TagSelector{L("a")}, 1).has_value());
  EXPECT_EQ(axes_text(axes), "[a=2:30, b=3:12]");

  // The factor 2^63 is one more than the int64_t of a stride can hold. The other failures are a
  // factor of 0 and selectors that match no axis.
  const struct {
    AxisSelector index;
    uint64_t factor;
    std::string error;
  } errors[] = {
      {LastSelector{}, 0, "cannot step an axis by 0"},
      {LastSelector{}, uint64_t{1} << 63, "cannot step an axis by 9223372036854775808"},
      {IndexSelector{2}, 2, "Index(2) names no axis of [a=2:30, b=3:12]"},
      {TagSelector{L("c")}, 2,
       R"(Tag(Label { inner: AxisTagLabel { inner: "c" } }) names no axis of [a=2:30, b=3:12])"},
      {AfterLastSelector{}, 2, "AfterLast names no axis of [a=2:30, b=3:12]"},
  };
  for (const auto& e : errors) {
    EXPECT_EQ(step_axis(axes, e.index, e.factor).error().message(), e.error);
    // A failed step must leave the list as it was, which also lets the cases share one list.
    EXPECT_EQ(axes_text(axes), "[a=2:30, b=3:12]");
  }
  std::vector<StridedAxis> empty;
  // An empty list has no last axis, and this too is reported as an error.
  EXPECT_EQ(step_axis(empty, LastSelector{}, 2).error().message(), "Last names no axis of []");
}

}  // namespace
}  // namespace npu_ir_common
