// Rewrites of single multi-shape axes: slicing, padding, striding.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/tests/multi_shape_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;
using namespace tag_test;
using base::testing::panic_message;

using shape_test::text;

// The axis is taken by value because slice edits it in place; the text is that of the edited copy.
// A null packing means there is no table to file groups in.
std::string slice_outcome(MultiShapeAxis axis, Packing* packing, uint64_t offset, uint64_t size) {
  auto sliced = axis.slice(packing, offset, size);
  return sliced ? text(axis) : sliced.error().message();
}

TEST(MultiShapeAxisSlice, PlainAndPackedWindows) {
  struct Case {
    MultiShapeAxis axis;
    uint64_t offset, size;
    MultiShapeAxis expected;
  };
  // For h, the window at 3 moves the offset from 2 to 2 + 3 = 5, and a size of 100 is cut to the
  // 10 - 3 = 7 positions left. The first pack has 2 + 12 + 1 = 15 places, so the window from 2 of
  // size 12 is exactly its data. The window from 6 of size 4 starts 4 into the data, which is the
  // second row of b: a keeps one position at offset 1 and b stays whole.
  const Case cases[] = {
      {A("h", 10, 2), 3, 4, A("h", 4, 5)},
      {A("h", 10, 2), 3, 100, A("h", 7, 5)},  // positions past the end are not added
      {P(2, {A("a", 3), A("b", 4)}, 1), 2, 12, P(0, {A("a", 3), A("b", 4)}, 0)},
      {P(2, {A("a", 3), A("b", 4)}, 1), 6, 4, P(0, {A("a", 1, 1), A("b", 4)}, 0)},
      {P(0, {A("a", 5)}, 0), 0, 8, P(0, {A("a", 5)}, 3)},  // a pack grows its right padding
  };
  for (const Case& c : cases) {
    MultiShapeAxis axis = c.axis;
    ASSERT_TRUE(axis.slice(nullptr, c.offset, c.size)) << text(c.axis);
    EXPECT_EQ(axis, c.expected) << text(c.axis) << " (" << c.offset << ", " << c.size << ")";
  }
}

TEST(MultiShapeAxisSlice, Refusals) {
  // A window that merely runs past the end is shortened, but one that starts at the end, 10 of 10,
  // keeps nothing and is refused.
  EXPECT_EQ(slice_outcome(A("h", 10, 2), nullptr, 10, 1), "valid_size(10) > offset_diff(10) + right_offset_diff(0)");
  EXPECT_EQ(slice_outcome(U({A("a", 3)}, {1}), nullptr, 0, 1), "do not slice unslide");
  // An axis without positions inside a pack is refused, not divided by.
  EXPECT_EQ(slice_axes({A("a", 3), A("z", 0)}, {}, nullptr, 1, 0).error().message(), "the axis z_1=0 has no positions");
  // Offsets past 64 bits are refused.
  EXPECT_NE(slice_outcome(A("h", 10, UINT64_MAX - 1), nullptr, 3, 4).find("exceeds 64 bits"), std::string::npos);
}

TEST(MultiShapeAxisSlice, CutAcrossAxesPacksThemIntoTheTable) {
  const MultiShapeAxis pack = P(0, {A("a", 3), A("b", 4)}, 0);
  // Positions 1 to 10 of the 3 * 4 grid begin and end in the middle of a row of b, so no pair of
  // smaller axes describes them. The cut needs a table to file the whole group in, and without one
  // it is refused.
  EXPECT_EQ(slice_outcome(pack, nullptr, 1, 10), "packing.is_some() (false) != true (true)");

  Packing packing;
  MultiShapeAxis axis = pack;
  ASSERT_TRUE(axis.slice(&packing, 1, 10));
  // The group's label is composed from the tags of its axes, outermost first.
  const AxisTag group = LS("[a_1,b_1]", 1);
  ASSERT_EQ(packing.map.size(), 1u);
  ASSERT_NE(packing.map.find(group), nullptr) << text(packing.map.begin()->first);
  EXPECT_EQ(*packing.map.find(group), pack);
  // The axis left behind refers to the filed group by tag and carries the window itself, offset 1
  // and size 10. It stays inside a pack, since slicing a pack replaces its contents and not the
  // pack.
  const MultiShapeAxis expected = PlainAxis{PackAliasKind{1}, OffsetAxis{group, 1, 10}, {}};
  EXPECT_EQ(axis, P(0, {expected}, 0));
  EXPECT_EQ(axis.size(), 10u);
}

TEST(MultiShapeAxisPadding, PadAlignFlattenCompose) {
  MultiShapeAxis padded = A("h", 5);
  // Padding by nothing must not wrap the axis in a pack, or equal axes would stop comparing equal.
  padded.pad(0, 0);
  EXPECT_EQ(padded, A("h", 5));
  padded.pad_left(1);
  EXPECT_EQ(padded, P(1, {A("h", 5)}, 0));

  MultiShapeAxis aligned = A("h", 12);
  // 12 rounds up to 16, so 4 places of right padding are added; a volume of 16 is already a
  // multiple of 8 and stays.
  aligned.align_volume(8);
  EXPECT_EQ(aligned, P(0, {A("h", 12)}, 4));
  MultiShapeAxis whole = P(0, {A("h", 16)}, 0);
  whole.align_volume(8);
  EXPECT_EQ(whole, P(0, {A("h", 16)}, 0));
  EXPECT_EQ(panic_message([] { A("h", 3).align_volume(0); }), "assertion failed: alignment != 0");

  MultiShapeAxis single = P(0, {A("h", 5)}, 0);
  single.flatten();
  EXPECT_EQ(single, A("h", 5));
  // Two levels of padding merge into one, the aliases of both kept.
  MultiShapeAxis nested = with_aliases(P(1, {P(2, {A("h", 5)}, 3)}, 0), {O("o")});
  // The left padding adds up to 1 + 2 = 3 and the right to 3 + 0 = 3. Adding is right only because
  // the inner pack is the sole axis of the outer one.
  nested.flatten();
  EXPECT_EQ(nested, with_aliases(P(3, {A("h", 5)}, 3), {O("o")}));
  // Both carrying aliases: nothing changes.
  const MultiShapeAxis both = with_aliases(P(0, {with_aliases(A("h", 5), {I("i")})}, 0), {O("o")});
  MultiShapeAxis kept = both;
  kept.flatten();
  EXPECT_EQ(kept, both);

  // A composed axis holds no axes, so it has one valid position; the other 3 of its 4 places are
  // right padding. Size counts valid positions, volume counts padding too.
  const MultiShapeAxis unit = MultiShapeAxis::compose(4);
  EXPECT_EQ(MultiShapeAxis::from_axis(AnonymKind::T, 0, TaggedAxis{AxisTag(DummyTag{}), 4}), unit);
  EXPECT_EQ(unit, P(0, {}, 3));
  EXPECT_EQ(unit.size(), 1u);
  EXPECT_EQ(unit.volume(), 4u);
  EXPECT_NE(panic_message([] { (void)MultiShapeAxis::compose(0); }).find("called `Result::unwrap()` on an `Err` value"),
            std::string::npos);
}

TEST(MultiShapeAxisStride, PlainAndPackedAxes) {
  // Striding splits the axis in place: 8 positions by 2 leave 4 steps of stride 2 in the axis, and
  // the 2 positions stepped over come back as the removed part.
  MultiShapeAxis axis = A("h", 8);
  auto removed = axis.stride(nullptr, 2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(axis, strided_axis("h", 2, 0, 4));
  EXPECT_EQ(*removed, std::vector<MultiShapeAxis>{A("h", 2)});

  // The step of 4 equals the volume of b, so b leaves whole and a needs no cut.
  MultiShapeAxis pack = P(0, {A("a", 3), A("b", 4)}, 0);
  removed = pack.stride(nullptr, 4);
  ASSERT_TRUE(removed);
  EXPECT_EQ(pack, P(0, {A("a", 3)}, 0));
  EXPECT_EQ(*removed, std::vector<MultiShapeAxis>{A("b", 4)});

  // When the step uses up every position, the pack stays as an empty one, a unit, so the axis
  // still has a value.
  MultiShapeAxis emptied = P(0, {A("a", 2)}, 0);
  removed = emptied.stride(nullptr, 2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(emptied, P(0, {}, 0));

  MultiShapeAxis unslide = U({A("a", 3)}, {1});
  // A step of 1 removes nothing, which is why even an UnSlide accepts it.
  EXPECT_EQ(unslide.stride(nullptr, 1)->size(), 0u);
  EXPECT_EQ(unslide.stride(nullptr, 2).error().message(), "cannot stride UnSlide");
  // The zero step is caught before any division, also when the axis itself is empty.
  EXPECT_EQ(A("h", 0).stride(nullptr, 0).error().message(), "cannot stride h_1=0 by 0: the divisor is 0");
}

TEST(MultiShapeAxisStride, RemainingStepPacksTheAxis) {
  MultiShapeAxis axis = A("h", 6);
  // Runs on a copy, so the attempt without a table cannot disturb the axis used below.
  EXPECT_EQ(MultiShapeAxis(axis).stride(nullptr, 4).error().message(), "packing.is_some() (false) != true (true)");

  Packing packing;
  // 4 does not divide 6, but 2 divides both. The inner h=2 comes off first, leaving 3 positions of
  // stride 2, and those must be stepped by the remaining 2. As 2 does not divide 3, they are filed
  // under stride 2, and the axis keeps 2 steps of stride 4: positions 0 and 4.
  auto removed = axis.stride(&packing, 4);
  ASSERT_TRUE(removed);
  const AxisTag filed = LS("h", 2);
  ASSERT_NE(packing.map.find(filed), nullptr);
  EXPECT_EQ(*packing.map.find(filed), strided_axis("h", 2, 0, 3));
  EXPECT_EQ(axis, MultiShapeAxis(PlainAxis{PackAliasKind{2}, OffsetAxis{LS("h", 4), 0, 2}, {}}));
  // Outermost first, the removed parts multiply to the whole step: 2 * 2 = 4.
  const std::vector<MultiShapeAxis> expected{PlainAxis{PackAliasKind{2}, OffsetAxis{LS("h", 2), 0, 2}, {}}, A("h", 2)};
  EXPECT_EQ(*removed, expected);
}

TEST(MultiShapeAxisStride, SliceAndStride) {
  // Stepping by 2 gives 5 positions; the window of 4 from offset 1 keeps 2, 4, 6 and 8.
  EXPECT_EQ(MultiShapeAxis::slice_and_stride({A("h", 10)}, nullptr, 2, 1, 4), strided_axis("h", 2, 1, 4));
  // A group of axes that the step does not divide is filed as one.
  Packing packing;
  // Two does not divide b's 3, so the 9 positions of both axes go into the table as one group, and
  // the result takes its positions 0, 2, 4 and 6.
  const MultiShapeAxis grouped = MultiShapeAxis::slice_and_stride({A("a", 3), A("b", 3)}, &packing, 2, 0, 4);
  ASSERT_EQ(packing.map.size(), 1u);
  // The tag is read back from the table because packing chose it; the size check before it makes
  // begin() valid.
  const AxisTag& group = packing.map.begin()->first;
  EXPECT_EQ(grouped, MultiShapeAxis::from_packed_tag(group, 2, 0, 4));
}

// Two strides matter here: packed_stride is the one the group is filed under, stride the one the
// part steps by.
MultiShapeAxis part_of(std::string group, uint64_t packed_stride, uint64_t stride, uint64_t offset, uint64_t size) {
  return PlainAxis{PackAliasKind{packed_stride}, OffsetAxis{LS(std::move(group), stride), offset, size}, {}};
}

TEST(MultiShapeAxisPacking, GroupQueries) {
  // The part belongs to the group filed at stride 4, although its own tag has stride 8. A pack
  // answers for the parts it holds, as the third check shows.
  const MultiShapeAxis part = part_of("g", 4, 8, 0, 2);
  EXPECT_TRUE(part.is_pack_alias_of(LS("g", 4)));
  EXPECT_FALSE(part.is_pack_alias_of(LS("g", 8)));
  EXPECT_TRUE(P(0, {A("a", 2), part}, 0).is_pack_alias_of(LS("g", 4)));
  EXPECT_EQ(part.packed_group_tag(), LS("g", 4));
  EXPECT_EQ(A("h", 3).packed_group_tag(), std::nullopt);

  Packing packing;
  // One place of left padding before 2 * 3 = 6 positions, so the padding takes position 0 and the
  // volume is 7.
  packing.map.insert_or_assign(LS("g", 1), P(1, {A("a", 2), A("b", 3)}, 0));
  using Tags = std::pair<std::vector<AxisTag>, uint64_t>;
  EXPECT_EQ(A("h", 5).packed_tags(packing).value(), (Tags{{LS("h", 1)}, 5}));
  // Padding is left out: the tags of the inner axes come with 2 * 3 = 6.
  EXPECT_EQ(P(1, {A("a", 2), A("b", 3)}, 0).packed_tags(packing).value(), (Tags{{LS("a", 1), LS("b", 1)}, 6}));
  // A part resolves through the table to the group's axes and their 6 positions, whatever its own
  // size of 7. With no entry for x, the next part falls back to its own tag and size.
  EXPECT_EQ(part_of("g", 1, 1, 0, 7).packed_tags(packing).value(), (Tags{{LS("a", 1), LS("b", 1)}, 6}));
  EXPECT_EQ(part_of("x", 1, 1, 0, 7).packed_tags(packing).value(), (Tags{{LS("x", 1)}, 7}));

  // The group's valid positions run from 1 to 7.
  EXPECT_TRUE(part_of("g", 1, 1, 1, 6).reaches_group_end(packing));
  // 0 + 6 stops one short of 7, while the part above reaches 1 + 6 = 7.
  EXPECT_FALSE(part_of("g", 1, 1, 0, 6).reaches_group_end(packing));
  // A part that steps by 2 does not count, even with the same offset and size as the one that
  // does.
  EXPECT_FALSE(part_of("g", 1, 2, 1, 6).reaches_group_end(packing));

  // g=7 has the tag of a filed group and becomes a part of it; h has no entry and stays plain.
  MultiShapeAxis marked = P(0, {A("g", 7), A("h", 2)}, 0);
  marked.mark_packed_aliases(packing);
  EXPECT_EQ(marked, P(0, {part_of("g", 1, 1, 0, 7), A("h", 2)}, 0));
}

TEST(MultiShapeAxisPacking, GroupsReferringToEachOtherAreRefused) {
  Packing packing;
  // g holds a part of f and f a part of g, so following the entries without remembering the ones
  // visited would never end.
  packing.map.insert_or_assign(LS("g", 1), P(0, {part_of("f", 1, 1, 0, 2), A("a", 2)}, 0));
  packing.map.insert_or_assign(LS("f", 1), P(0, {part_of("g", 1, 1, 0, 4)}, 0));
  EXPECT_EQ(part_of("g", 1, 1, 0, 4).packed_tags(packing).error().message(),
            "the packed groups of *{_1}g_1=4 refer to each other in a cycle");
}

TEST(MultiShapeAxisFolding, MergesPartsOfOneAxis) {
  struct Case {
    std::vector<MultiShapeAxis> axes;
    std::vector<MultiShapeAxis> expected;
  };
  // In the first row h:4=2 steps exactly over h=4, so both join into h=8; with a stride of 8 there
  // would be a gap. In the row with padding 8 and 4, b's volume 4 divides both, so b comes out and
  // the padding shrinks to 2 and 1. There a=3 stays packed, since 3 does not divide 1.
  const Case cases[] = {
      {{strided_axis("h", 4, 0, 2), A("h", 4)}, {A("h", 8)}},
      {{strided_axis("h", 8, 0, 2), A("h", 4)}, {strided_axis("h", 8, 0, 2), A("h", 4)}},  // 8 != 1 * 4
      {{strided_axis("g", 4, 0, 2), A("h", 4)}, {strided_axis("g", 4, 0, 2), A("h", 4)}},
      {{with_aliases(strided_axis("h", 4, 0, 2), {I("x")}), A("h", 4)},
       {with_aliases(strided_axis("h", 4, 0, 2), {I("x")}), A("h", 4)}},
      // A trivial inner axis hands its Inner alias to its neighbour; a bare one is dropped.
      {{A("h", 3), with_aliases(A("w", 1), {I("w")})}, {with_aliases(A("h", 3), {I("w")})}},
      {{A("h", 3), A("t", 1), A("w", 2)}, {A("h", 3), A("w", 2)}},
      {{A("t", 1)}, {}},
      // Packs without padding dissolve; padding a peeled axis divides stays.
      {{P(0, {A("a", 3), A("b", 5)}, 0)}, {A("a", 3), A("b", 5)}},
      {{P(8, {A("a", 3), A("b", 4)}, 4)}, {P(2, {A("a", 3)}, 1), A("b", 4)}},
      // A named alias keeps the pack.
      {{with_aliases(P(0, {A("a", 3), A("b", 5)}, 0), {O("n")})},
       {with_aliases(P(0, {A("a", 3), A("b", 5)}, 0), {O("n")})}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold_axes(c.axes, nullptr), c.expected) << axes_text(c.axes);
  }
}

// The fold as first written: every axis unpacked into a list of its own, the merges collected
// in a second list. The fold in place must give the same axes and leave the same packing table.
std::vector<MultiShapeAxis> listed_unpack(MultiShapeAxis axis) {
  const AliasList& aliases = axis.aliases();
  // Also true when there are no aliases at all. Only a pack without named aliases may be opened,
  // because a name refers to the pack as a whole.
  const bool unnamed_only = std::ranges::all_of(aliases, [](const AxisAlias& a) { return a.is_marker(); });
  SubShape* sub = axis.if_sub_shape();
  if (sub == nullptr || !unnamed_only) return {axis};
  if (aliases.empty() && !sub->axes.empty()) {
    const uint64_t inner_volume = sub->axes.back().volume();
    // The zero test has to come first, as the remainder by 0 is undefined. A right padding that is
    // no multiple of the innermost volume cannot be moved outside that axis.
    if (inner_volume == 0 || sub->rpad % inner_volume != 0) return {axis};
    // Size and volume differ only where padding is present. Without it the code falls through and
    // hands out all the axes at once.
    if (axis.size() != axis.volume()) {
      if (sub->lpad % inner_volume != 0) return {axis};
      // Copied before pop_back destroys the original.
      MultiShapeAxis innermost = sub->axes.back();
      sub->axes.pop_back();
      // Once the innermost axis is outside the pack, one place of the pack stands for inner_volume
      // places, so the padding is counted in that unit: 8 and 4 become 2 and 1 for a volume of 4.
      sub->lpad /= inner_volume;
      sub->rpad /= inner_volume;
      // What remains may peel again. Each level has one axis less, so the recursion ends. The
      // peeled axis goes last because the list runs from outermost to innermost.
      std::vector<MultiShapeAxis> result = listed_unpack(axis);
      result.push_back(innermost);
      return result;
    }
  } else if (axis.size() != axis.volume()) {
    return {axis};
  }
  const bool outer_marker =
      std::ranges::any_of(aliases, [](const AxisAlias& a) { return a.is_marker() && a.side() == AliasSide::Outer; });
  std::vector<MultiShapeAxis> result = sub->axes;
  if (outer_marker) {
    // An Outer marker goes to every part, whereas the Inner marker below goes to the innermost
    // part only.
    for (MultiShapeAxis& part : result) set_marker(part.aliases(), AliasSide::Outer, true);
  }
  if (axis.has_unnamed_inner() && !result.empty()) set_marker(result.back().aliases(), AliasSide::Inner, true);
  return result;
}

std::vector<MultiShapeAxis> listed_fold(std::vector<MultiShapeAxis> axes, Packing* packing) {
  // Normalizing comes before unpacking because it can replace a part covering its whole group by
  // the group's pack, which then has to be opened as well.
  for (MultiShapeAxis& axis : axes) axis.normalize(packing);
  std::vector<MultiShapeAxis> unpacked;
  for (MultiShapeAxis& axis : axes) {
    for (MultiShapeAxis& part : listed_unpack(axis)) unpacked.push_back(part);
  }
  std::vector<MultiShapeAxis> folded;
  for (MultiShapeAxis& axis : unpacked) {
    if (folded.empty()) {
      // The first axis is taken even when trivial, so that the ones after it have something to
      // merge into; the check after the loop removes it if it is still trivial. That is how a lone
      // t=1 folds to an empty list.
      folded.push_back(axis);
      continue;
    }
    if (!axis.is_trivial()) {
      // merge gives back what it could not absorb, and that becomes the next entry; nothing comes
      // back when the axis was taken in completely.
      if (std::optional<MultiShapeAxis> rest = folded.back().merge(axis)) folded.push_back(*rest);
    }
    // The last entry is new or has just grown, so it is normalized before the next axis is merged
    // into it.
    folded.back().normalize(packing);
  }
  if (!folded.empty() && folded.front().is_trivial()) folded.erase(folded.begin());
  return folded;
}

TEST(MultiShapeAxisFolding, InPlaceFoldMatchesTheListedOne) {
  const AliasList outer_marker{AxisAlias::marker(AliasSide::Outer)};
  const AliasList both_markers{AxisAlias::marker(AliasSide::Outer), AxisAlias::marker(AliasSide::Inner)};
  Packing packing;
  const AxisTag group = MultiShape::register_packing(packing, P(0, {A("a", 3), A("b", 4)}, 0)).value();
  // 12 is the full 3 * 4 of the group, so this part covers it whole; the last case sets it beside
  // one of 10 that does not.
  const MultiShapeAxis whole_group = MultiShapeAxis::from_packed_tag(group, 1, 0, 12);
  const std::vector<MultiShapeAxis> cases[] = {
      {},
      {A("t", 1)},
      {A("t", 1), A("t", 1), A("h", 3)},
      {A("h", 3), A("t", 1), A("w", 2), A("u", 1)},
      {strided_axis("h", 4, 0, 2), A("h", 4), strided_axis("w", 3, 0, 5), A("w", 3)},
      {with_aliases(A("t", 1), {O("o")}), A("h", 3), with_aliases(A("u", 1), {I("i")})},
      {with_aliases(strided_axis("h", 4, 0, 2), {I("x")}), A("h", 4), with_aliases(A("h", 2), {O("y")})},
      // Packs that dissolve, are peeled, stay, or hold packs and trivial axes themselves.
      {P(0, {A("a", 3), A("b", 5)}, 0), A("c", 2)},
      {A("x", 2), P(8, {A("a", 3), A("b", 4)}, 4), P(0, {A("c", 3)}, 2)},
      {P(0, {strided_axis("h", 4, 0, 2), P(0, {A("t", 1), A("h", 4)}, 0)}, 0), A("w", 3)},
      {with_aliases(P(0, {A("a", 3), A("b", 5)}, 0), outer_marker), A("c", 2)},
      {with_aliases(P(0, {A("a", 3), A("b", 5)}, 0), both_markers), with_aliases(P(0, {A("c", 2)}, 0), {O("n")})},
      {A("h", 3), with_aliases(P(0, {with_aliases(A("c", 2), {O("n")})}, 0), both_markers), A("w", 4)},
      {P(0, {}, 0), P(0, {A("t", 1)}, 0), A("h", 2)},
      // A pack alias covering its whole group takes the group's axes from the table.
      {A("x", 2), whole_group, A("y", 5)},
      {whole_group, MultiShapeAxis::from_packed_tag(group, 1, 0, 10)},
  };
  for (const std::vector<MultiShapeAxis>& axes : cases) {
    // Each fold gets its own copy of the table, because taking a whole group out removes its
    // entry. The tables are compared afterwards, as equal axes alone would not show a leftover
    // entry.
    Packing in_place = packing;
    Packing listed = packing;
    EXPECT_EQ(fold_axes(axes, &in_place), listed_fold(axes, &listed)) << axes_text(axes);
    EXPECT_EQ(in_place, listed) << axes_text(axes);
  }
}

// The check that lets a fold be skipped never says "unchanged" of axes that fold into others:
// every run of every list is folded and compared where the check says so.
TEST(MultiShapeAxisFolding, UnchangedFoldsAreSeenSafely) {
  const AliasList outer_marker{AxisAlias::marker(AliasSide::Outer)};
  Packing packing;
  const AxisTag group = MultiShape::register_packing(packing, P(0, {A("a", 3), A("b", 4)}, 0)).value();
  const MultiShapeAxis whole_group = MultiShapeAxis::from_packed_tag(group, 1, 0, 12);
  const MultiShapeAxis part_of_group = MultiShapeAxis::from_packed_tag(group, 1, 0, 10);
  // Both the pack and the axis in it carry named aliases, so the pack can neither dissolve nor
  // flatten.
  const MultiShapeAxis lanes = with_aliases(P(0, {with_aliases(A("w", 16), {I("l")})}, 0), {O("r"), I("r")});
  const std::vector<MultiShapeAxis> cases[] = {
      // Parts of one axis merge, unless an alias between them keeps them apart.
      {strided_axis("h", 4, 0, 2), A("h", 4), A("w", 3)},
      {strided_axis("h", 4, 0, 2), with_aliases(A("h", 4), {O("x")}), A("w", 3)},
      {with_aliases(strided_axis("h", 4, 0, 2), {I("x")}), A("h", 4)},
      {with_aliases(strided_axis("h", 4, 0, 2), {O("x")}), with_aliases(A("h", 4), {I("y")})},
      {strided_axis("h", 4, 1, 2), A("h", 4)},
      // Unit and trivial axes go or give their aliases away.
      {A("h", 3), A("t", 1), A("w", 2)},
      {A("h", 3), with_aliases(A("t", 1), {I("i")}), A("w", 2)},
      {with_aliases(A("t", 1), {O("o")}), A("h", 3)},
      {with_aliases(A("t", 1), {I("i")}), A("h", 3)},
      {A("h", 3), A("t", 1, 1), A("w", 2)},
      // Packs: named ones stay, flatten when they hold one axis without aliases, dissolve
      // without a name, and absorb a unit; their own axes fold too.
      {A("h", 2), strided_axis("w", 32, 0, 2), with_aliases(A("w", 2, 0), {O("v")}), lanes},
      {A("h", 2), with_aliases(P(0, {A("w", 16)}, 0), {O("r")})},
      {A("h", 2), with_aliases(P(0, {A("a", 3), A("b", 5)}, 0), {O("r")}), A("c", 2)},
      {A("h", 2), with_aliases(P(0, {A("a", 3), A("t", 1), A("b", 5)}, 0), {O("r")})},
      {A("h", 2), with_aliases(P(0, {strided_axis("a", 5, 0, 3), A("a", 5)}, 0), {I("r")})},
      {A("h", 2), P(0, {A("a", 3), A("b", 5)}, 0), A("c", 2)},
      {A("h", 2), with_aliases(P(0, {A("a", 3), A("b", 5)}, 0), outer_marker)},
      {A("h", 2), with_aliases(P(0, {A("a", 3)}, 1), {O("r")}), with_aliases(MultiShapeAxis::compose(1), {I("m")})},
      {with_aliases(MultiShapeAxis::compose(1), {O("m")}), A("h", 2)},
      {A("h", 2), with_aliases(MultiShapeAxis::compose(1), {O("m")})},
      {A("h", 2), P(2, {A("a", 3)}, 4)},
      // A pack alias covering its whole group takes the group from the table.
      {A("x", 2), whole_group, A("y", 5)},
      {A("x", 2), part_of_group, A("y", 5)},
      {U({A("a", 3), A("b", 2)}, {2, 1}), A("c", 2)},
  };
  int unchanged = 0;
  for (const std::vector<MultiShapeAxis>& axes : cases) {
    for (std::size_t first = 0; first < axes.size(); ++first) {
      // Goes through every non-empty run of neighbours, 6 for a list of three. A run can be stable
      // where the whole list is not, as for axes whose merge partner lies outside it.
      for (std::size_t end = first + 1; end <= axes.size(); ++end) {
        const std::vector<MultiShapeAxis> run(axes.begin() + static_cast<std::ptrdiff_t>(first),
                                              axes.begin() + static_cast<std::ptrdiff_t>(end));
        // Only the answer "unchanged" is put to the test. A "no" for axes that would stay merely
        // costs a fold, while a wrong "yes" would skip one that is needed.
        if (!folds_unchanged(run, &packing)) continue;
        ++unchanged;
        Packing folded_packing = packing;
        EXPECT_EQ(fold_axes(run, &folded_packing), run) << axes_text(run);
        // A fold that returns the same axes but alters the table is not unchanged either.
        EXPECT_EQ(folded_packing, packing) << axes_text(run);
      }
    }
  }
  // Axes that stay, whole lists among them, are seen as such.
  EXPECT_GE(unchanged, 40);
  // The indices follow the order of the table above, so a new row before them shifts them. Row 10
  // ends with lanes, row 22 holds the part of 10 positions, and row 21 the whole group, which the
  // fold replaces.
  EXPECT_TRUE(folds_unchanged(cases[10], &packing));
  EXPECT_TRUE(folds_unchanged(cases[22], &packing));
  EXPECT_FALSE(folds_unchanged(cases[21], &packing));
}

TEST(MultiShapeAxisFolding, WholeGroupReplacesItsPackAlias) {
  Packing packing;
  const MultiShapeAxis group = P(0, {A("a", 3), A("b", 4)}, 0);
  const AxisTag tag = MultiShape::register_packing(packing, group).value();
  MultiShapeAxis part = with_aliases(MultiShapeAxis::from_packed_tag(tag, 1, 0, 12), {O("o")});
  // The part covers 0 to 12, the whole group, so the pack moves out of the table into the axis.
  // The part's alias passes to the pack, and the entry is gone.
  part.normalize(&packing);
  EXPECT_EQ(part, with_aliases(group, {O("o")}));
  EXPECT_TRUE(packing.map.empty());

  // A part that ends before the group's end stays.
  MultiShape::register_packing(packing, group).value();
  // The group was filed again because the first half emptied the table. A part of 10 out of 12
  // still needs the entry, so the count must stay at 1.
  MultiShapeAxis short_part = MultiShapeAxis::from_packed_tag(tag, 1, 0, 10);
  short_part.normalize(&packing);
  EXPECT_EQ(short_part, MultiShapeAxis::from_packed_tag(tag, 1, 0, 10));
  EXPECT_EQ(packing.map.size(), 1u);
}

// An UnSlide whose window is a pack factors the pack's innermost axis out: the window keeps its
// own stride, the other windows step in units of the factored axis. Position 3h + w + 6k of the
// windows [(h, w) : 1, k : 6] stays position 3h + w + 6k: k outside h, w innermost.
TEST(MultiShapeAxisFolding, UnSlideFactorsOutTheInnermostAxisOfAPackedWindow) {
  Packing packing;
  // Factoring out w=3 turns k's stride of 6 into 2, which is the extent of h. The windows then fit
  // together without overlap and print as nested volumes: 4, then 4 * 2 = 8, then 8 * 3 = 24.
  MultiShapeAxis unslide = U({P(0, {A("h", 2), A("w", 3)}, 0), A("k", 4)}, {1, 6});
  unslide.normalize(&packing);
  EXPECT_EQ(fmt::format("{}", unslide), "[[[[]=1, k_1=4]=4, h_1=2]=8, w_1=3]=24");
}

TEST(MultiShapeAxisSplit, PartsAndTheirAliases) {
  MultiShapeAxis axis = with_aliases(A("h", 12), {O("a"), I("b")});
  // split returns the outer part and leaves the inner one in the axis: 12 / 4 = 3 steps of stride
  // 4 outside, h=4 inside. The Outer alias goes with the outer part, the Inner alias with the
  // inner.
  MultiShapeAxis outer = axis.split(4, nullptr, {}, std::nullopt, std::nullopt).value();
  EXPECT_EQ(outer, with_aliases(strided_axis("h", 4, 0, 3), {O("a")}));
  EXPECT_EQ(axis, with_aliases(A("h", 4), {I("b")}));

  MultiShapeAxis unit_inner = with_aliases(A("h", 12), {O("a"), I("b")});
  // An inner size of 1 leaves an empty pack inside, which still has to exist to carry the Inner
  // alias b.
  outer = unit_inner.split(1, nullptr, {}, std::nullopt, std::nullopt).value();
  EXPECT_EQ(outer, with_aliases(A("h", 12), {O("a")}));
  EXPECT_EQ(unit_inner, with_aliases(P(0, {}, 0), {I("b")}));

  MultiShapeAxis unit_outer = with_aliases(A("h", 12), {O("a"), I("b")});
  // The two labels name the sides of the cut: o becomes the Inner alias of the outer part and i
  // the Outer alias of the inner part. Here the outer part is the unit, as 12 / 12 = 1.
  outer = unit_outer.split(12, nullptr, {}, AxisTagLabel::owned("o"), AxisTagLabel::owned("i")).value();
  EXPECT_EQ(outer, with_aliases(P(0, {}, 0), {O("a"), I("o")}));
  EXPECT_EQ(unit_outer, with_aliases(A("h", 12), {O("i"), I("b")}));

  // The valid positions fit in the inner part.
  MultiShapeAxis padded = P(0, {A("h", 3)}, 5);
  // The volume of 8 splits into 2 * 4. The 3 valid positions need only 1 place of padding in the
  // inner 4, and the outer part is then pure padding around a single position.
  outer = padded.split(4, nullptr, {}, std::nullopt, std::nullopt).value();
  EXPECT_EQ(outer, MultiShapeAxis::compose(2));
  EXPECT_EQ(padded, P(0, {A("h", 3)}, 1));

  // The parts stepped over keep their own aliases; the axis's Inner aliases join the innermost.
  const AxisAlias inner_marker = AxisAlias::marker(AliasSide::Inner);
  // Two passes, with and without aliases on the pack itself. In the marked pass both the pack and
  // b bring an Inner marker, and the result must hold it once.
  for (const bool marked : {false, true}) {
    MultiShapeAxis pack = P(0, {A("a", 3), with_aliases(A("b", 4), {I("c"), inner_marker})}, 0);
    if (marked) pack = with_aliases(std::move(pack), {I("d"), inner_marker});
    Packing packing;
    // The cut at 4 falls exactly between a and b, so neither is divided and no group has to be
    // filed.
    outer = pack.split(4, &packing, {}, std::nullopt, std::nullopt).value();
    EXPECT_EQ(outer, A("a", 3));
    EXPECT_EQ(pack, with_aliases(A("b", 4), marked ? AliasList{inner_marker, I("c"), I("d")}
                                                   : AliasList{inner_marker, I("c")}))
        << fmt::format("{}", pack);
  }

  EXPECT_EQ(A("h", 12).split(5, nullptr, {}, std::nullopt, std::nullopt).error().message(),
            "self.size(12) % inner_size(5) == 0");
  // A size of 0 is refused with the same message as an uneven split, instead of being used as a
  // divisor.
  EXPECT_EQ(A("h", 12).split(0, nullptr, {}, std::nullopt, std::nullopt).error().message(),
            "self.size(12) % inner_size(0) == 0");
  EXPECT_EQ(U({A("a", 3)}, {1}).split(1, nullptr, {}, std::nullopt, std::nullopt).error().message(),
            "cannot split unslide");
}

TEST(MultiShapeAxisSplit, PaddingMoves) {
  // The volume is 3 + 5 = 8, no multiple of 3, so the padding cannot be written as repeats of h
  // and the pack stays. With a padding of 3 the volume is 6 = 2 * 3, and the padding moves out
  // into an axis of its own.
  EXPECT_EQ(MultiShapeAxis(P(0, {A("h", 3)}, 5)).expand_padding(nullptr).value(),
            std::vector<MultiShapeAxis>{P(0, {A("h", 3)}, 5)});
  const std::vector<MultiShapeAxis> repeated = MultiShapeAxis(P(0, {A("h", 3)}, 3)).expand_padding(nullptr).value();
  EXPECT_EQ(repeated, (std::vector<MultiShapeAxis>{MultiShapeAxis::compose(2), A("h", 3)}));

  uint64_t carry = 7;
  MultiShapeAxis plain = A("h", 5);
  // The carry is passed by reference. The 6 returned and the 1 left in it add up to the 7 put in,
  // 6 being a multiple of 3, and the plain axis itself takes no padding.
  EXPECT_EQ(plain.rebalance_padding(carry, 3), 6u);
  EXPECT_EQ(carry, 1u);
  EXPECT_EQ(plain, A("h", 5));
}

}  // namespace
}  // namespace npu_ir_common
