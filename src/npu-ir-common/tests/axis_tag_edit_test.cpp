/*
 * Checks the operations that derive one axis tag from another (new label, suffix, stride, merge,
 * split) and the comparisons between tags and between raw label texts. The text rules tested last
 * underlie the others: a slash separates the segments of a label and a plus joins two labels.
 * Operations that do not apply to a kind of tag yield an empty optional rather than an error. The
 * larger tests are tables whose rows are independent, with the printed tags attached to a failure
 * so that the row can be found.
 */
#include "npu-ir-common/axis/axis_tag_edit.h"

#include <gtest/gtest.h>

#include "npu-ir-common/axis/axis_tag_match.h"
#include "npu-ir-common/axis/label_text.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using namespace sym_test;

// Changing the label leaves the rest of the tag alone: the stride 2, the symbolic stride n and the
// sparse axis with its valid length all survive.
TEST(AxisTagEdit, Relabelling) {
  EXPECT_EQ(with_label(LS("a", 2), AxisTagLabel::owned("b")), LS("b", 2));
  EXPECT_EQ(with_label(Sym("a", V("n")), AxisTagLabel::owned("b")), Sym("b", V("n")));
  EXPECT_EQ(with_label(Sparse("s", 3, 2, "a", 4), AxisTagLabel::owned("b")), Sparse("s", 3, 2, "b", 4));
  // A dummy tag has no label to replace, so the result is empty instead of the unchanged tag.
  EXPECT_EQ(with_label(Dummy(), AxisTagLabel::owned("b")), std::nullopt);
  EXPECT_EQ(with_f_suffix(LS("a", 2)), LS("a/f", 2));
  EXPECT_EQ(with_w_suffix(L("a")), L("a/w"));
  EXPECT_EQ(with_f_suffix(None()), std::nullopt);
  // The suffix includes its slash: "/f" has it even with nothing in front, while the bare text "f"
  // does not.
  EXPECT_TRUE(has_f_suffix(L("/f")));
  EXPECT_FALSE(has_f_suffix(L("f")));
  EXPECT_TRUE(has_w_suffix(Sparse("s", 1, 1, "a/w", 1)));
  EXPECT_FALSE(has_w_suffix(Broadcast()));
}

TEST(AxisTagEdit, BaseTagsAndStrides) {
  // clang-format off
  const struct {
    // Truncation drops every segment after the base, so "a/o/i" becomes "a", and also resets the
    // stride to 1 where there is one: "a/f" with stride 4 becomes "a" with stride 1. The sparse
    // axis is kept, and tags without a label pass through.
    AxisTag tag;
    AxisTag base;
  } truncations[] = {
      {LS("a/f", 4), LS("a", 1)},
      {L("a/o/i"), L("a")},
      {Sym("a/w", V("n")), Sym("a", C(1))},
      {Sparse("s", 3, 2, "k/o", 8), Sparse("s", 3, 2, "k", 1)},
      {Broadcast(), Broadcast()},
  };
  // clang-format on
  for (const auto& c : truncations) EXPECT_EQ(truncate_label(c.tag), c.base) << fmt::format("{}", c.tag);

  // Giving a stride to a tag that had none also cuts its label to the base, so "a/o" becomes "a"
  // with stride 8. A tag that already had a stride keeps "a/o" and has only the number replaced.
  EXPECT_EQ(with_stride(L("a/o"), 8), LS("a", 8));
  EXPECT_EQ(with_stride(LS("a/o", 2), 8), LS("a/o", 8));
  EXPECT_EQ(with_stride(Sym("a/o", V("n")), 8), Sym("a/o", C(8)));
  EXPECT_EQ(with_stride(Sparse("s", 3, 2, "k", 1), 8), Sparse("s", 3, 2, "k", 8));
  EXPECT_EQ(with_stride(Dummy(), 8), std::nullopt);
}

TEST(AxisTagEdit, Merge) {
  // The outer tag comes first in a joined label, and None is neutral on either side. Equal labels
  // with numeric strides collapse to the inner stride, so 4 over 1 gives 1. The "/f" and "/w"
  // halves join at strides 1 and 1, but not at 2 and 1. Equal symbolic tags do not merge, nor do
  // sparse tags whose valid lengths differ (3 against 4).
  const struct {
    AxisTag outer, inner;
    std::optional<AxisTag> merged;
  } cases[] = {
      {L("a/o"), L("a/i"), L("a/o+a/i")},
      {L("a"), L("a"), L("a+a")},
      {LS("x", 4), LS("x", 1), LS("x", 1)},
      {LS("x/f", 1), LS("x/w", 1), LS("x/f+x/w", 1)},
      {LS("x/f", 2), LS("x/w", 1), std::nullopt},
      {LS("x", 1), LS("y", 1), std::nullopt},
      {Sparse("s", 3, 2, "k", 8), Sparse("s", 3, 2, "k", 2), Sparse("s", 3, 2, "k", 2)},
      {Sparse("s", 3, 2, "k", 8), Sparse("s", 4, 2, "k", 2), std::nullopt},
      {Broadcast(), Broadcast(), Broadcast()},
      {Dummy(), Dummy(), Dummy()},
      {Broadcast(), Dummy(), std::nullopt},
      {None(), Dummy(), Dummy()},
      {Sym("n", C(1)), None(), Sym("n", C(1))},
      {Sym("n", C(1)), Sym("n", C(1)), std::nullopt},
      {L("a"), LS("a", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge(c.outer, c.inner), c.merged) << fmt::format("{} with {}", c.outer, c.inner);
  }
}

TEST(AxisTagEdit, SplitOuterInner) {
  // The inner part keeps the stride and the outer part gets it times the factor: stride 2 split by
  // 3 gives 6 and 2. Without a stride, the suffixes "/o" and "/i" tell the parts apart.
  EXPECT_EQ(split_outer_inner(LS("x", 2), 3), std::pair(LS("x", 6), LS("x", 2)));
  EXPECT_EQ(split_outer_inner(L("x"), 3), std::pair(L("x/o"), L("x/i")));
  EXPECT_EQ(split_outer_inner(Sparse("s", 3, 2, "k", 2), 4),
            std::pair(Sparse("s", 3, 2, "k", 8), Sparse("s", 3, 2, "k", 2)));
  // The symbolic stride is not scaled.
  EXPECT_EQ(split_outer_inner(Sym("n", V("k")), 4), std::pair(Sym("n", V("k")), Sym("n", V("k"))));
  EXPECT_EQ(split_outer_inner(None(), 4), std::pair(None(), None()));
}

// The four comparisons are separate questions. Equal label text can match across kinds of strided
// tags, yet "a" without a stride and "a" with stride 1 do not share a label, although the prefix
// test accepts them. The prefix test is strict: identical labels give false.
TEST(AxisTagMatch, KindAndLabel) {
  const struct {
    AxisTag a, b;
    bool same_label, same_base_label, same_kind, prefix;
  } cases[] = {
      {LS("a", 1), Sparse("s", 1, 1, "a", 4), true, true, false, false},
      {L("a"), LS("a", 1), false, false, false, true},
      {Sym("a", C(1)), LS("a", 1), false, false, false, false},
      {Sym("a", C(1)), Sym("a", C(1)), true, true, true, false},
      {L("a/o"), L("a/i"), false, true, true, false},
      {L("a"), LS("a/f", 2), false, false, false, true},
      {L("a/w"), L("a/f"), false, true, true, false},
      {L("a+b"), L("a+b"), true, true, true, false},
      {L("a+b"), L("a+c"), false, false, false, false},
      {LS("a/f", 1), LS("a/w", 1), false, true, false, false},
      {LS("a", 1), LS("a/f", 1), false, true, false, true},
      {Broadcast(), Broadcast(), true, true, true, false},
      {None(), Dummy(), false, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string pair = fmt::format("{} / {}", c.a, c.b);
    EXPECT_EQ(has_same_label(c.a, c.b), c.same_label) << pair;
    EXPECT_EQ(has_same_base_label(c.a, c.b), c.same_base_label) << pair;
    EXPECT_EQ(same_kind_and_label(c.a, c.b), c.same_kind) << pair;
    EXPECT_EQ(label_is_prefix_of(c.a, c.b), c.prefix) << pair;
  }
}

TEST(AxisTagMatch, ContinuesAxis) {
  EXPECT_TRUE(continues_axis(L("x"), L("x"), 4));
  // The outer stride has to equal the inner stride times the size: 2 * 4 = 8 continues the axis,
  // while 4 does not.
  EXPECT_TRUE(continues_axis(LS("x", 8), LS("x", 2), 4));
  EXPECT_FALSE(continues_axis(LS("x", 4), LS("x", 2), 4));
  EXPECT_TRUE(continues_axis(Broadcast(), Broadcast(), 4));
  EXPECT_FALSE(continues_axis(L("x"), LS("x", 1), 1));
}

TEST(LabelText, Conventions) {
  EXPECT_EQ(base_label("a/o/i"), "a");
  EXPECT_EQ(base_label("a"), "a");
  EXPECT_TRUE(same_base_label("a/o", "a/i"));
  // A joined label has no single base, so the text comparison fails even against itself, whereas
  // the comparison on whole tags accepts two equal "a+b" tags.
  EXPECT_FALSE(same_base_label("a+b", "a+b"));
  EXPECT_TRUE(label_segments_prefix("a", "a/f"));
  EXPECT_TRUE(label_segments_prefix("a/f", "a/f/o"));
  EXPECT_FALSE(label_segments_prefix("a/w", "a/f"));
  EXPECT_FALSE(label_segments_prefix("a/f", "a"));
  // Prefixes are compared segment by segment, not by character.
  EXPECT_FALSE(label_segments_prefix("ab", "a/b"));
  // The pair is accepted in either order, but needs one of each suffix on the same base.
  EXPECT_TRUE(is_f_w_pair("x/w", "x/f"));
  EXPECT_FALSE(is_f_w_pair("x/f", "y/w"));
  EXPECT_FALSE(is_f_w_pair("x/f", "x/f"));
  EXPECT_TRUE(is_dummy_label("dummy"));
  EXPECT_TRUE(is_dummy_label("dummy3"));
  EXPECT_FALSE(is_dummy_label("dumm"));
  EXPECT_FALSE(is_dummy_label("Dummy"));
}

}  // namespace
}  // namespace npu_ir_common
