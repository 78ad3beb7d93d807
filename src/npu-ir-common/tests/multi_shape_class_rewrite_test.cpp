// Building multi-part shapes from classes of axes, and rewrites of whole classes.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;
using namespace tag_test;
using base::testing::panic_message;

// InSlice [x=3, h=2 of stride 4, h=4]: the two parts of h fold into one axis h=8.
std::vector<MultiShapeAxis> unfolded_axes() { return {A("x", 3), strided_axis("h", 4, 0, 2), A("h", 4)}; }

// A packing is kept as long as some class refers to it. The reference to kept sits in Partitioning
// while InSlice is refolded, so the clean-up has to look beyond the class being rewritten.
TEST(MultiShapeClassRewrite, RefoldFoldsTheClassAndDropsUnreferencedPackings) {
  MultiShape shape = one_class(AxisClass::InSlice, unfolded_axes());
  // register_packing files the pack in the given map and returns the tag it is filed under, and
  // that tag is how axes refer to the group.
  const AxisTag kept = MultiShape::register_packing(shape.packing, P(0, {A("a", 3), A("b", 4)}, 0)).value();
  const AxisTag orphan = MultiShape::register_packing(shape.packing, P(0, {A("c", 2), A("d", 5)}, 0)).value();
  // This axis stands for the group of 3 * 4 = 12 positions and is what keeps it alive; nothing
  // refers to orphan.
  shape.shape.insert_or_assign(AxisClass::Partitioning, {MultiShapeAxis::from_packed_tag(kept, 1, 0, 10)});

  ASSERT_TRUE(shape.refold_class(AxisClass::InSlice));
  EXPECT_EQ(shape.axes_of_class(AxisClass::InSlice)[0], A("x", 3));
  // The outer part has stride 4, which is exactly the size of the inner part, so the two join
  // without a gap into 2 * 4 = 8 positions.
  EXPECT_EQ(shape.axes_of_class(AxisClass::InSlice)[1], A("h", 8));
  EXPECT_EQ(shape.axes_of_class(AxisClass::InSlice).size(), 2u);
  EXPECT_NE(shape.packing.map.find(kept), nullptr);
  EXPECT_EQ(shape.packing.map.find(orphan), nullptr);

  EXPECT_EQ(shape.refold_class(AxisClass::Chip).error().message(), class_not_member(AxisClass::Chip, shape).message());
}

// Both ends of the range are inclusive. Axes outside it are left alone, even when they would fold
// with a neighbour inside it.
TEST(MultiShapeClassRewrite, DrainFoldsOnlyTheRange) {
  struct Case {
    std::size_t first, last;
    std::vector<MultiShapeAxis> expected;
  };
  // A first index equal to the length, as in {3, 5}, is allowed and changes nothing.
  const Case cases[] = {
      {0, 1, unfolded_axes()},           // the parts of h are not both in the range
      {1, 2, {A("x", 3), A("h", 8)}},    // both parts
      {1, 100, {A("x", 3), A("h", 8)}},  // the end is clamped
      {3, 5, unfolded_axes()},           // an empty range at the end
  };
  for (const Case& c : cases) {
    MultiShape shape = one_class(AxisClass::InSlice, unfolded_axes());
    ASSERT_TRUE(shape.drain_axes(AxisClass::InSlice, c.first, c.last));
    const auto axes = shape.axes_of_class(AxisClass::InSlice);
    EXPECT_EQ(std::vector<MultiShapeAxis>(axes.begin(), axes.end()), c.expected) << c.first << "..=" << c.last;
  }

  // A pack in the range that comes apart puts its axes at the range's place.
  MultiShape unpacked = one_class(AxisClass::InSlice, {A("x", 3), P(0, {A("a", 2), A("b", 5)}, 0), A("y", 4)});
  // The pack has no padding, so it can be replaced by its axes. They must land between x and y,
  // because the order of the axes decides their strides within the class.
  ASSERT_TRUE(unpacked.drain_axes(AxisClass::InSlice, 1, 1));
  EXPECT_EQ(in_slice_text(unpacked), axes_text(std::vector{A("x", 3), A("a", 2), A("b", 5), A("y", 4)}));

  // Around the first position: positions 0 and 1; around the last: the last two.
  MultiShape around_first = one_class(AxisClass::InSlice, unfolded_axes());
  ASSERT_TRUE(around_first.drain_axes_around(AxisClass::InSlice, 0));
  // Positions 0 and 1 hold x and the outer part of h, which do not join, so all three axes remain.
  EXPECT_EQ(around_first.axes_of_class(AxisClass::InSlice).size(), 3u);
  MultiShape around_last = one_class(AxisClass::InSlice, unfolded_axes());
  ASSERT_TRUE(around_last.drain_axes_around(AxisClass::InSlice, 2));
  EXPECT_EQ(around_last.axes_of_class(AxisClass::InSlice).size(), 2u);

  MultiShape shape = one_class(AxisClass::InSlice, unfolded_axes());
  // The inclusive end 1 is the exclusive end 2 in the message. Only the end is clamped, so a start
  // of 3 behind it panics rather than giving an empty range.
  EXPECT_EQ(panic_message([&] { (void)shape.drain_axes(AxisClass::InSlice, 3, 1); }),
            "slice index starts at 3 but ends at 2");
  EXPECT_FALSE(shape.drain_axes(AxisClass::Chip, 0, 0));
}

TEST(MultiShapeClassRewrite, BuildFromClassAxes) {
  // A class given twice keeps its first position and its last axes; every class is folded.
  const MultiShape shape = MultiShape::from_class_axes({{AxisClass::InSlice, {A("w", 2)}},
                                                        {AxisClass::Partitioning, {A("p", 4)}},
                                                        {AxisClass::InSlice, unfolded_axes()}});
  // The number in parentheses after the shape is its tail alignment.
  EXPECT_EQ(fmt::format("{}", shape), "[ InSlice: [x_1=3, h_1=8] | Partitioning: [p_1=4] ] (8)");
  EXPECT_EQ(shape.tail_alignment, 8u);

  // Marking reaches into packs: the pack and the axis inside it both get the unnamed aliases. The
  // padding of 1 keeps the pack from coming apart when the class is folded.
  const MultiShape marked = MultiShape::from_class_axes_marked({{AxisClass::InSlice, {P(0, {A("a", 3)}, 1)}}});
  MultiShapeAxis inner = A("a", 3).with_unnamed_aliases(true);
  EXPECT_EQ(marked.axes_of_class(AxisClass::InSlice)[0], P(0, {inner}, 1).with_unnamed_aliases(true));

  // Unlabelled axes get generated labels; an empty list gives one empty class.
  const TaggedAxis axes[] = {{None(), 4}, {L("w"), 2}};
  // The number in the generated label is 0, matching the place of the unlabelled axis in the list.
  // The tail alignment is 1 here, not the 8 that from_class_axes gives.
  const MultiShape from_axes = MultiShape::from_axes(axes, AxisClass::InSlice, true);
  EXPECT_EQ(fmt::format("{}", from_axes), "[ InSlice: [anonymfrom_tagged_shape(0)_1=4, w_1=2] ] (1)");
  const MultiShape empty = MultiShape::from_axes({}, AxisClass::Partitioning, false);
  // A class that is present with no axes differs from an absent one, which refold_class and
  // merge_class report as an error, so the class list is checked as well as the axes.
  EXPECT_EQ(empty.classes(), std::vector<AxisClass>{AxisClass::Partitioning});
  EXPECT_TRUE(empty.axes_of_class(AxisClass::Partitioning).empty());
  EXPECT_EQ(empty.tail_alignment, 1u);

  // The first list becomes Partitioning and the second InSlice, in two separate shapes. The empty
  // second list still yields a shape that has its InSlice class.
  const auto [partitioning, in_slice] = partitioning_and_in_slice_shapes(axes, {});
  EXPECT_EQ(partitioning.classes(), std::vector<AxisClass>{AxisClass::Partitioning});
  EXPECT_EQ(partitioning.axes_of_class(AxisClass::Partitioning)[1], A("w", 2).with_unnamed_aliases(true));
  EXPECT_EQ(in_slice.classes(), std::vector<AxisClass>{AxisClass::InSlice});
}

TEST(MultiShapeClassRewrite, ValidateClearsNamedAliasesAndRefolds) {
  MultiShape shape = one_class(AxisClass::InSlice, unfolded_axes());
  shape.shape.insert_or_assign(AxisClass::Partitioning, {with_aliases(A("p", 4), {O("a")}).with_unnamed_inner(true)});
  shape.validate();
  // The alias named a is gone while the unnamed inner one stays, so validation does not simply
  // empty the alias list.
  EXPECT_EQ(shape.axes_of_class(AxisClass::Partitioning)[0], A("p", 4).with_unnamed_inner(true));
  EXPECT_EQ(shape.axes_of_class(AxisClass::InSlice).size(), 2u);
}

TEST(MultiShapeClassRewrite, MergeAndExpandClass) {
  // The parts of h fold into 2 * 4 = 8 positions, while w has another label and stays an axis of
  // its own.
  MultiShape shape = one_class(AxisClass::InSlice, {strided_axis("h", 4, 0, 2), A("h", 4), A("w", 3)});
  ASSERT_TRUE(shape.merge_class(AxisClass::InSlice));
  EXPECT_EQ(fmt::format("{}", shape), "[ InSlice: [h_1=8, w_1=3] ] (8)");
  shape.shape.insert_or_assign(AxisClass::Partitioning, {A("p", 4)});
  // A class with nothing to merge succeeds and keeps its axis unchanged.
  ASSERT_TRUE(shape.merge_class(AxisClass::Partitioning));
  EXPECT_EQ(shape.axes_of_class(AxisClass::Partitioning)[0], A("p", 4));
  EXPECT_EQ(shape.merge_class(AxisClass::Chip).error().message(), class_not_member(AxisClass::Chip, shape).message());

  // Padding that repeats the valid extent becomes an outer axis.
  MultiShape padded = one_class(AxisClass::InSlice, {A("w", 2), P(0, {A("h", 3)}, 3)});
  // The pack has 3 valid positions and 3 of padding, 6 in all, so it reads as 2 repeats of h. The
  // repeat goes outside h and inside w, in the place the pack had.
  ASSERT_TRUE(padded.expand_class(AxisClass::InSlice));
  const auto expanded = padded.axes_of_class(AxisClass::InSlice);
  EXPECT_EQ(std::vector<MultiShapeAxis>(expanded.begin(), expanded.end()),
            (std::vector<MultiShapeAxis>{A("w", 2), MultiShapeAxis::compose(2), A("h", 3)}));
  // An axis without positions is an error, and the class is left empty.
  MultiShape empty_axis = one_class(AxisClass::InSlice, {A("w", 2), A("z", 0)});
  EXPECT_EQ(empty_axis.expand_class(AxisClass::InSlice).error().message(), "the axis z_1=0 has no positions to repeat");
  // Even w, which is fine by itself, is gone after the failure, so a caller cannot go on using the
  // class once expand_class has returned an error.
  EXPECT_TRUE(empty_axis.axes_of_class(AxisClass::InSlice).empty());
}

// Mind the order of the two strides: the label stride comes first, then the stride of the packed
// group. The axis prints as *{_packed}label_stride=size, so ("g", 8, 0, 2) reads *{_0}g_8=2.
MultiShapeAxis pack_alias(std::string label, uint64_t label_stride, uint64_t packed_stride, uint64_t size) {
  return PlainAxis{PackAliasKind{packed_stride}, OffsetAxis{LS(std::move(label), label_stride), 0, size}, {}};
}

TEST(MultiShapeClassNormalize, SinglePackGroupIsFiledAnewAndItsAliasesRelabelled) {
  // The group g (packed stride 2) is a pack of the one axis x of stride 4: it is filed anew
  // under x_4, and the aliases of g (label stride 8, every 8 / 2 = 4th position) become
  // aliases of x with label stride 4 * 4 and packed stride 4.
  MultiShape shape = one_class(
      AxisClass::InSlice, {pack_alias("g", 8, 2, 2).with_unnamed_aliases(true), A("w", 3), pack_alias("g", 8, 2, 2)});
  // The group is put into the map by hand, because the test needs it under the chosen tag g_2,
  // which the aliases name through their label and packed stride.
  shape.packing.map.insert_or_assign(LS("g", 2), P(0, {strided_axis("x", 4, 0, 3)}, 0));
  ASSERT_TRUE(shape.normalize_class(AxisClass::InSlice));
  const auto axes = shape.axes_of_class(AxisClass::InSlice);
  // The first alias went in with unnamed markers and comes out without them. Both aliases of the
  // group are relabelled, although w stands between them.
  EXPECT_EQ(std::vector<MultiShapeAxis>(axes.begin(), axes.end()),
            (std::vector<MultiShapeAxis>{pack_alias("x", 16, 4, 2), A("w", 3), pack_alias("x", 16, 4, 2)}));
  // With one entry left and x_4 present, the old entry g_2 must have been removed and not just
  // copied.
  EXPECT_EQ(shape.packing.map.size(), 1u);
  EXPECT_NE(shape.packing.map.find(LS("x", 4)), nullptr);

  // A pack alias of packed stride 0 is an error, not a division by zero.
  MultiShape broken = one_class(AxisClass::InSlice, {pack_alias("g", 8, 0, 2)});
  // The group is filed under stride 0 too, so that the alias does have a matching entry and the
  // zero stride itself is what gets reported.
  broken.packing.map.insert_or_assign(LS("g", 0), P(0, {strided_axis("x", 4, 0, 3)}, 0));
  EXPECT_EQ(broken.normalize().error().message(), "the pack alias *{_0}g_8=2 has packed stride 0");

  // Without pack aliases: the markers go and the class is refolded.
  MultiShape plain = one_class(AxisClass::InSlice, unfolded_axes());
  plain.shape.entries()[0].axes[0] = A("x", 3).with_unnamed_aliases(true);
  ASSERT_TRUE(plain.normalize());
  EXPECT_EQ(fmt::format("{}", plain), "[ InSlice: [x_1=3, h_1=8] ] (8)");
  EXPECT_FALSE(plain.normalize_class(AxisClass::Chip));
}

TEST(MultiShapeClassNormalize, RefreshLeavesOtherEntries) {
  Packing packing;
  const MultiShapeAxis group = P(0, {A("a", 3), A("b", 4)}, 0);
  const AxisTag tag = MultiShape::register_packing(packing, group).value();
  // A group of two axes is not a single pack, and an absent tag has no group at all. Both are
  // successes without a new tag, so callers need not treat them as failures.
  EXPECT_EQ(packing.refresh_single_pack(tag).value(), std::nullopt);
  EXPECT_EQ(packing.refresh_single_pack(LS("absent", 1)).value(), std::nullopt);
  EXPECT_EQ(*packing.map.find(tag), group);
}

TEST(MultiShapeClassNormalize, SetAndCopyClasses) {
  MultiShape shape = one_class(AxisClass::InSlice, {A("h", 3)});
  shape.shape.insert_or_assign(AxisClass::Partitioning, {A("p", 4)});
  ASSERT_TRUE(shape.set_class_axes(0, AxisClass::Chip, {A("c", 2)}, nullptr));
  // Partitioning already exists, so its axes are replaced where it stands and the position 0 is
  // ignored; Chip above was new and went in at 0.
  ASSERT_TRUE(shape.set_class_axes(0, AxisClass::Partitioning, {A("q", 2)}, nullptr));
  EXPECT_EQ(fmt::format("{}", shape), "[ Chip: [c_1=2] | InSlice: [h_1=3] | Partitioning: [q_1=2] ] (8)");
  // The shape has three classes, so 3 would be the last valid position for a new one.
  EXPECT_EQ(panic_message([&] { (void)shape.set_class_axes(4, AxisClass::Cluster, {}, nullptr); }),
            "insertion index (is 4) should be <= len (is 3)");

  // Copying a class brings the groups its axes stand for, and only those.
  MultiShape source = one_class(AxisClass::InSlice, {});
  const AxisTag used = MultiShape::register_packing(source.packing, P(0, {A("a", 3), A("b", 4)}, 0)).value();
  MultiShape::register_packing(source.packing, P(0, {A("c", 2), A("d", 5)}, 0)).value();
  source.shape.insert_or_assign(AxisClass::InSlice, {MultiShapeAxis::from_packed_tag(used, 1, 0, 10)});
  MultiShape target = one_class(AxisClass::Partitioning, {A("p", 4)});
  // Position 1 equals the number of classes in the target, so InSlice is appended after
  // Partitioning.
  ASSERT_TRUE(target.copy_class_from(1, AxisClass::InSlice, source));
  EXPECT_EQ(target.classes(), (std::vector<AxisClass>{AxisClass::Partitioning, AxisClass::InSlice}));
  EXPECT_EQ(target.packing.map.size(), 1u);
  EXPECT_NE(target.packing.map.find(used), nullptr);

  // Filing a group whose tag holds another axis is the register error.
  MultiShape clash = one_class(AxisClass::Partitioning, {});
  // Both axes have 12 positions, but equal size is not enough: the entry under the tag has to be
  // the same axis, otherwise existing references to it would change their meaning.
  clash.packing.map.insert_or_assign(used, P(0, {A("a", 12)}, 0));
  EXPECT_FALSE(clash.copy_class_from(1, AxisClass::InSlice, source));
}

TEST(MultiShapeClassNormalize, UpdateAxesFromMap) {
  MultiShape shape = one_class(AxisClass::InSlice, {A("g", 12), P(0, {A("g", 3), A("h", 2)}, 0), A("w", 2)});
  // This older entry under g_1 must give way to the axis from the map, as the last check shows.
  shape.packing.map.insert_or_assign(LS("g", 1), A("old", 12));
  MultiShapeAxisMap map;
  map.insert_or_assign(LS("g", 1), P(0, {A("a", 3), A("b", 4)}, 0));
  shape.update_axes_from_map(map);
  EXPECT_EQ(fmt::format("{}", shape.axes_of_class(AxisClass::InSlice)[0]), "*{_1}g_1=12");
  EXPECT_EQ(shape.axes_of_class(AxisClass::InSlice)[2], A("w", 2));
  // The second axis is a pack with g inside, so the update has to reach nested axes as well as
  // those at the top level.
  EXPECT_TRUE(shape.axes_of_class(AxisClass::InSlice)[1].is_pack_alias_of(LS("g", 1)));
  EXPECT_EQ(*shape.packing.map.find(LS("g", 1)), P(0, {A("a", 3), A("b", 4)}, 0));
}

TEST(MultiShapeFromBuffer, PartsBecomeClasses) {
  BufferShape buffer;
  buffer.partitioning_shape.inner = {{L("p"), 3}};
  buffer.in_slice_shape.inner = {{L("h"), 3}};
  buffer.tail_shape.inner = {{L("w"), 6}};
  buffer.tail_shape_alignment = 8;
  const MultiShape shape = MultiShape::from_buffer_shape(buffer, true).value();
  // p is widened from 3 to 4 and the tail w is padded from 6 to 8, whereas h keeps its 3
  // positions. The tail axes follow the in-slice axes within the one InSlice class.
  EXPECT_EQ(fmt::format("{}", shape), "[ Partitioning: [[[p_1=3]+1]=4] | InSlice: [h_1=3, [[w_1=6]+2]=8] ] (8)");
  EXPECT_EQ(shape.tail_alignment, 8u);

  // The tail would have 2^40 * 2^30 = 2^70 positions, which does not fit in 64 bits.
  buffer.tail_shape.inner = {{L("a"), uint64_t{1} << 40}, {L("b"), uint64_t{1} << 30}};
  EXPECT_EQ(MultiShape::from_buffer_shape(buffer, true).error().message(),
            "the tail of 2 axes aligned to 8 exceeds 64 bits");
  // The tail is emptied first so that its overflow cannot hide the error expected from the
  // partitioning axis.
  buffer.tail_shape.inner = {};
  // The next power of two above 2^63 + 1 is 2^64, one more than the largest 64-bit value.
  buffer.partitioning_shape.inner = {{L("p"), (uint64_t{1} << 63) + 1}};
  EXPECT_EQ(MultiShape::from_buffer_shape(buffer, true).error().message(),
            "the axis p_1=9223372036854775809 widened exceeds 64 bits");
}

}  // namespace
}  // namespace npu_ir_common
