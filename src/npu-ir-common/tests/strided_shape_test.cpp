// The strided shape kinds: queries, edits, compaction and sequencer layouts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/sequencer_layout.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/sym/sym_simplify.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using namespace tag_test;
using namespace sym_test;

// A shape of untagged axes from (size, stride) pairs.
StridedShape untagged(std::vector<std::pair<uint64_t, int64_t>> axes, int64_t offset = 0) {
  // from_signed panics on a negative offset, so a test that needs one builds its StridedShape
  // directly.
  return StridedShape::from_signed(shape_test::layout(std::move(axes), offset));
}

using shape_test::text;

TEST(StridedShapes, EqualityIgnoresAxisOrder) {
  const StridedShape ab{{{L("A"), 2, 3}, {L("B"), 3, 1}}, 0};
  EXPECT_EQ(ab, (StridedShape{{{L("B"), 3, 1}, {L("A"), 2, 3}}, 0}));
  EXPECT_NE(ab, (StridedShape{{{L("B"), 3, 1}, {L("A"), 2, 3}}, 1}));
  // Both sides have two axes and every axis on the right occurs on the left, so the comparison has
  // to count duplicates and not just look for members.
  EXPECT_NE(ab, (StridedShape{{{L("A"), 2, 3}, {L("A"), 2, 3}}, 0}));
  EXPECT_NE(ab, (StridedShape{{{L("A"), 2, 3}, {L("B"), 3, 1}, {L("C"), 1, 1}}, 0}));
  // The stride's sign matters, even though the sizes and distances agree.
  EXPECT_NE(ab, (StridedShape{{{L("A"), 2, -3}, {L("B"), 3, 1}}, 0}));
}

TEST(StridedShapes, Volume) {
  // The volume is the highest position plus one. Offset 2 with 3:4 and 2:1 reaches 2 + 8 + 1 = 11,
  // giving 12. No axes still means one element, any size 0 means none, and a size-1 axis adds
  // nothing whatever its stride. Size 2^62 with stride 2 and 2:1 tops out at 2^63 - 1, the largest
  // signed position, so the volume 2^63 needs the unsigned type; stride 4 goes past it.
  const struct {
    StridedShape shape;
    std::string volume;
  } cases[] = {
      {untagged({}, 7), "8"},
      {untagged({{3, 4}, {2, 1}}, 2), "12"},
      {untagged({{3, 4}, {2, 1}, {0, 5}}, 2), "0"},
      {untagged({{3, 4}, {1, 1000}}, 0), "9"},
      // The highest element sizes the buffer, whichever axis reaches it: 10, 8, 6.
      {untagged({{3, -2}}, 10), "11"},
      {untagged({{3, -2}}, 2), "offset 2 with the axes [None=3:-2] reaches element -2 before its buffer"},
      {untagged({{uint64_t{1} << 62, 2}, {2, 1}}, 0), "9223372036854775808"},
      {untagged({{uint64_t{1} << 62, 4}}, 0),
       "the element positions of offset 0 with the axes [None=4611686018427387904:4] overflow"},
  };
  for (const auto& c : cases) {
    const auto volume = c.shape.volume();
    EXPECT_EQ(volume ? std::to_string(*volume) : volume.error().message(), c.volume) << text(c.shape);
  }
  const DynamicStridedShape dynamic{{{None(), C(3), C(4)}, {None(), C(2), C(1)}}, 2};
  EXPECT_EQ(dynamic.volume().value(), 12u);
  // A variable size is a broken precondition and panics, unlike the layout errors above, which are
  // returned.
  const DynamicStridedShape symbolic{{{None(), V("n"), C(1)}}, 0};
  EXPECT_EQ(panic_message([&] { (void)symbolic.volume(); }),
            "DynamicStridedShape::volume() is called with non-static axes");
}

TEST(StridedShapes, SizesAndStrides) {
  // Stride 0 counts as non-negative, so a repeated axis passes.
  const StridedShape shape = untagged({{4, 0}, {3, 1}}, 6);
  EXPECT_TRUE(shape.check_non_negative_strides().has_value());
  const auto [form, offset] = shape.to_shape_with_stride();
  EXPECT_EQ(form, (ShapeWithStride{{4, 3}, {0, 1}}));
  EXPECT_EQ(offset, 6u);
  const StridedShape negative = untagged({{4, 2}, {3, -1}});
  EXPECT_EQ(negative.check_non_negative_strides().error().message(), "Negative strides are not supported.");
  // The conversion makes the same check itself and panics on a negative stride, so callers with
  // unknown strides should check first.
  EXPECT_THAT(panic_message([&] { (void)negative.to_shape_with_stride(); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
  std::vector<StridedAxis> out = {{L("z"), 9, 9}};
  // Appends to what is already in the list, and stops at the shorter input: two sizes but one
  // stride add only a=2:5.
  strided_axes_from_tagged({{L("a"), 2}, {L("b"), 3}}, {5}, out);
  EXPECT_EQ(fmt::format("{}", fmt::join(out, ", ")), "z=9:9, a=2:5");
}

TEST(StridedShapes, DynamicStandardLayout) {
  const auto shape = [](std::vector<std::pair<SymExpr, SymExpr>> axes, int64_t offset) {
    DynamicStridedShape result{{}, offset};
    for (auto& [size, stride] : axes) result.axes.push_back({None(), std::move(size), std::move(stride)});
    return result;
  };
  // Standard means offset 0, innermost stride 1, and each outer stride equal to the inner size
  // times the inner stride, here 3 = 3 * 1. An outer stride of 4 would leave a gap.
  EXPECT_TRUE(shape({{C(2), C(3)}, {C(3), C(1)}}, 0).is_standard_layout());
  EXPECT_TRUE(shape({}, 0).is_standard_layout());
  EXPECT_FALSE(shape({}, 1).is_standard_layout());
  EXPECT_FALSE(shape({{C(2), C(3)}, {C(3), C(2)}}, 0).is_standard_layout());
  EXPECT_FALSE(shape({{C(2), C(4)}, {C(3), C(1)}}, 0).is_standard_layout());
  EXPECT_FALSE(shape({{C(2), C(0)}}, 0).is_standard_layout());
  // A symbolic outer stride counts only in the canonical form of the product.
  EXPECT_TRUE(shape({{C(2), V("n")}, {V("n"), C(1)}}, 0).is_standard_layout());
  EXPECT_TRUE(shape({{C(2), simplified(V("n") * C(2))}, {V("n"), C(2)}, {C(2), C(1)}}, 0).is_standard_layout());
  // n + n equals 2 * n in value, but the comparison is by form. A false answer therefore does not
  // prove that a symbolic layout has gaps.
  EXPECT_FALSE(shape({{C(2), V("n") + V("n")}, {V("n"), C(2)}, {C(2), C(1)}}, 0).is_standard_layout());
  DynamicStridedShape reordered = shape({{V("a"), C(3)}, {V("b"), C(1)}}, 0);
  // An index may repeat, and each use must yield a complete axis, symbolic size included.
  reordered.replace_axes(std::vector<uint64_t>{1, 1, 0});
  EXPECT_EQ(fmt::format("{}", reordered),
            "offset: 0, Dynamic[None=(size: b, stride: 1), None=(size: b, stride: 1), None=(size: a, stride: 3)]");
}

TEST(StridedShapeEdits, SliceAxis) {
  // Slicing moves the offset by start * stride and sets the size to end - start: 2..5 gives 1 + 2
  // * 3 = 7 and size 3. An empty slice is accepted inside the axis, as 5..5, but panics at either
  // end, as do reversed and overlong ranges.
  const struct {
    uint64_t start, end;
    std::string outcome;
  } cases[] = {
      {2, 5, "offset: 7, [x=3:3]"},         {5, 5, "offset: 16, [x=0:3]"},        {0, 8, "offset: 1, [x=8:3]"},
      {0, 0, "cannot slice x=8:3 by 0..0"}, {8, 8, "cannot slice x=8:3 by 8..8"}, {5, 2, "cannot slice x=8:3 by 5..2"},
      {2, 9, "cannot slice x=8:3 by 2..9"},
  };
  for (const auto& c : cases) {
    StridedShape shape{{{L("x"), 8, 3}}, 1};
    // panic_message gives "<no panic>" when the call completes, so one string column can hold
    // either the resulting shape or the panic text.
    const std::string panic = panic_message([&] { shape.slice_axis(0, c.start, c.end); });
    EXPECT_EQ(panic == "<no panic>" ? text(shape) : panic, c.outcome);
  }
  StridedShape shape{{{L("x"), 8, 3}, {L("y"), 4, 1}}, 0};
  // The end is included, so 2 to 4 keeps three positions and moves the offset by 2 * 3 = 6.
  shape.slice_axis_inclusive(0, 2, 4);
  shape.slice_axis(AxisIndex{1}, 1, 3);
  // Bounds refer to the axis as already sliced: the offset goes from 7 to 8, and one of the two
  // remaining positions is left.
  shape.slice_axis(AxisSelector(TagSelector{L("y")}), 1, 2);
  EXPECT_EQ(text(shape), "offset: 8, [x=3:3, y=1:1]");
  EXPECT_EQ(panic_message([&] { shape.slice_axis(2, 0, 1); }), "index out of bounds: the len is 2 but the index is 2");
  // This selector resolves to no axis, so it fails before any index is checked, hence the
  // different message.
  EXPECT_EQ(panic_message([&] { shape.slice_axis(AxisSelector(AfterLastSelector{}), 0, 1); }),
            "called `Option::unwrap()` on a `None` value");
  // A slice with a negative stride moves the offset down, below zero if need be.
  StridedShape reversed{{{L("x"), 8, -1}}, 2};
  // 2 + 4 * -1 = -2. The slice itself accepts this, and only the later conversion through
  // from_signed rejects it.
  reversed.slice_axis(0, 4, 8);
  EXPECT_EQ(text(reversed), "offset: -2, [x=4:-1]");
  EXPECT_THAT(panic_message([&] { (void)StridedShape::from_signed(reversed.to_signed()); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
}

TEST(StridedShapeEdits, InsertTakeAndStep) {
  StridedShape shape{{{L("a"), 2, 4}, {LS("b", 1), 4, 1}}, 3};
  // A position beyond the end appends. The new axis has stride 0, so all its indices address the
  // same element and the offset stays put.
  shape.insert_broadcast_axis(10, 5, Broadcast());
  shape.insert_broadcast_axis(0, 2, Dummy());
  shape.push_broadcast_axis(3, L("c"));
  EXPECT_EQ(text(shape), "offset: 3, [Dummy=2:0, a=2:4, b_1=4:1, Broadcast=5:0, c=3:0]");
  // Taking an axis removes it and returns it whole. An unmatched label returns nothing and leaves
  // the shape as it was.
  EXPECT_EQ(shape.take_axis_by_label("D"), (StridedAxis{Dummy(), 2, 0}));
  EXPECT_EQ(shape.take_axis_by_label("B"), (StridedAxis{Broadcast(), 5, 0}));
  EXPECT_EQ(shape.take_axis_by_label("z"), std::nullopt);
  // The bare label also finds the tag printed as b_1.
  EXPECT_EQ(shape.take_axis_by_label("b"), (StridedAxis{LS("b", 1), 4, 1}));
  EXPECT_EQ(text(shape), "offset: 3, [a=2:4, c=3:0]");
  StridedShape untagged_axes{{{None(), 2, 1}, {L("x"), 3, 2}}, 0};
  EXPECT_EQ(untagged_axes.take_axis_by_label(""), (StridedAxis{None(), 2, 1}));

  StridedShape stepped{{{L("t"), 10, 3}, {L("u"), 7, 1}, {L("t"), 5, 100}}, 0};
  // Keeps every fourth position: the size rounds up from 10 / 4 to 3 and the stride grows from 3
  // to 12. Only the first axis with the tag changes, so t=5:100 stays.
  stepped.step_axis(L("t"), 4);
  stepped.step_axis(L("u"), 3);
  EXPECT_EQ(text(stepped), "offset: 0, [t=3:12, u=3:3, t=5:100]");
  stepped.step_axis(L("t"), 1);
  EXPECT_EQ(text(stepped), "offset: 0, [t=3:12, u=3:3, t=5:100]");
  EXPECT_EQ(panic_message([&] { stepped.step_axis(L("v"), 2); }), "called `Option::unwrap()` on a `None` value");
  // The step is a divisor, so 0 panics; 1 is the neutral value.
  EXPECT_EQ(panic_message([&] { stepped.step_axis(L("u"), 0); }), "attempt to divide by zero");
}

TEST(StridedShapeEdits, SplitsAndAlignment) {
  StridedShape shape{{{L("x"), 10, 4}, {L("y"), 12, 2}}, 0};
  // A window of 3 fits at 10 - 3 + 1 = 8 starts. Both new axes keep stride 4, so neighbouring
  // windows share elements.
  ASSERT_TRUE(shape.split_window(L("x"), 3).has_value());
  EXPECT_EQ(text(shape), "offset: 0, [x/f=8:4, x/w=3:4, y=12:2]");
  // y has moved to index 2 because the window split added an axis. The inner part keeps stride 2,
  // and the outer steps over it with 4 * 2 = 8.
  const auto split = shape.split_axis_inner(2, 4);
  ASSERT_TRUE(split.has_value());
  EXPECT_THAT(*split, ::testing::ElementsAre(StridedAxis{L("y/o"), 3, 8}, StridedAxis{L("y/i"), 4, 2}));
  // 4 is not divisible by 5, and below index 9 does not exist. Both cases return nothing and leave
  // the shape unchanged, so the result has to be checked.
  EXPECT_EQ(shape.split_axis_inner(3, 5), std::nullopt);
  EXPECT_EQ(shape.split_axis_inner(9, 2), std::nullopt);
  EXPECT_EQ(text(shape), "offset: 0, [x/f=8:4, x/w=3:4, y/o=3:8, y/i=4:2]");
  // An oversized window is a returned error, while a missing tag, as at the end of this test,
  // panics.
  EXPECT_EQ(shape.split_window(1, 4).error().message(), "window 4 is larger than the axis x/w=3:4");
  StridedShape broadcast{{{Broadcast(), 5, 0}}, 0};
  ASSERT_TRUE(broadcast.split_window(0, 2).has_value());
  EXPECT_EQ(text(broadcast), "offset: 0, [Broadcast=4:0, Broadcast=2:0]");
  EXPECT_EQ(panic_message([&] { (void)broadcast.split_window(L("q"), 2); }),
            "called `Option::unwrap()` on a `None` value");

  StridedShape aligned = untagged({{5, 1}, {8, 1}, {1, 1}, {0, 1}});
  // Sizes round up to a multiple of 4, so 5 becomes 8 and 1 becomes 4, while 8 and 0 already are
  // multiples. Strides are not adjusted.
  for (const uint64_t position : {0, 1, 2, 3}) aligned.align_axis_size(AxisSelector(IndexSelector{position}), 4);
  EXPECT_EQ(text(aligned), "offset: 0, [None=8:1, None=8:1, None=4:1, None=0:1]");
  EXPECT_EQ(panic_message([&] { aligned.align_axis_size(AxisSelector(LastSelector{}), 0); }),
            "attempt to divide by zero");
}

TEST(StridedShapeEdits, TagsAndAxisSelection) {
  StridedShape shape{{{L("a"), 2, 4}, {L("b"), 3, 1}, {L("b"), 1, 7}}, 0};
  // Only the first b keeps its tag; the second is untagged like any other axis.
  shape.untag_except(L("b"));
  EXPECT_EQ(text(shape), "offset: 0, [None=2:4, b=3:1, None=1:7]");
  EXPECT_EQ(panic_message([&] { shape.untag_except(L("c")); }), "called `Option::unwrap()` on a `None` value");
  shape.untag_except(std::nullopt);
  EXPECT_EQ(text(shape), "offset: 0, [None=2:4, None=3:1, None=1:7]");

  StridedShape reordered{{{L("a"), 2, 4}, {L("b"), 3, 1}}, 5};
  reordered.replace_axes(std::vector<uint64_t>{1, 0});
  EXPECT_EQ(reordered.axes, (std::vector<StridedAxis>{{L("b"), 3, 1}, {L("a"), 2, 4}}));
  // Indices refer to the current order, in which b is already first, so it is b that appears
  // twice.
  reordered.replace_axes(std::vector<uint64_t>{0, 0});
  EXPECT_EQ(reordered.axes, (std::vector<StridedAxis>{{L("b"), 3, 1}, {L("b"), 3, 1}}));
  EXPECT_EQ(panic_message([&] { reordered.replace_axes(std::vector<uint64_t>{2}); }),
            "index out of bounds: the len is 2 but the index is 2");
  // Choosing no axes is valid and leaves the offset alone.
  reordered.replace_axes({});
  EXPECT_EQ(text(reordered), "offset: 5, []");

  // Squeezing drops the axis of size 0 as well as that of size 1, so an empty shape does not stay
  // empty.
  EXPECT_EQ(text(untagged({{1, 9}, {5, 2}, {0, 3}, {2, 1}}, 4).squeeze()), "offset: 4, [None=5:2, None=2:1]");
  std::vector<StridedAxis> axes = {{L("a"), 1, 1}, {L("b"), 1, 12}, {L("c"), 1, 3}, {L("d"), 1, 12}};
  // Largest stride first, and equal strides keep their order: b stays ahead of d.
  sort_axes_by_stride(axes);
  EXPECT_EQ(fmt::format("{}", fmt::join(axes, ", ")), "b=1:12, d=1:12, c=1:3, a=1:1");
}

TEST(StridedShapeEdits, Compaction) {
  // Each stride equals the next axis's size times its stride, so anything left unfused below is
  // due to the arguments.
  const StridedShape dense = untagged({{2, 12}, {3, 4}, {4, 1}});
  // Around the last axis, 4:1 is protected and the two outside it fuse to 6:4. The selector after
  // the last protects nothing, so all three fuse. The limit 5 stops even the smallest candidate, 2
  // * 3 = 6.
  const struct {
    std::string name;
    std::function<void(StridedShape&)> edit;
    std::string compacted;
  } cases[] = {
      {"one range", [](StridedShape& s) { s.compact_range(0, 3, true, std::nullopt); }, "[None=24:1]"},
      {"no fusion", [](StridedShape& s) { s.compact_range(0, 3, false, std::nullopt); },
       "[None=2:12, None=3:4, None=4:1]"},
      {"inner range", [](StridedShape& s) { s.compact_range(1, 3, true, std::nullopt); }, "[None=2:12, None=12:1]"},
      {"around the last", [](StridedShape& s) { s.compact_around(true, AxisSelector(LastSelector{}), std::nullopt); },
       "[None=6:4, None=4:1]"},
      {"under a limit", [](StridedShape& s) { s.compact_range(0, 3, true, 5); }, "[None=2:12, None=3:4, None=4:1]"},
      {"after the last",
       [](StridedShape& s) { s.compact_around(true, AxisSelector(AfterLastSelector{}), std::nullopt); }, "[None=24:1]"},
  };
  for (const auto& c : cases) {
    StridedShape shape = dense;
    c.edit(shape);
    EXPECT_EQ(fmt::format("[{}]", fmt::join(shape.axes, ", ")), c.compacted) << c.name;
  }
  StridedShape units = untagged({{1, 7}, {2, 3}, {1, 5}, {3, 1}, {1, 1}});
  // The selected axis 1:5 stays despite its size of 1, while the other two unit axes go. It also
  // separates 2:3 from 3:1, which would otherwise fit together.
  units.compact_around(true, AxisSelector(IndexSelector{2}), 5);
  EXPECT_EQ(text(units), "offset: 0, [None=2:3, None=1:5, None=3:1]");
  // Split halves of one label fuse; a label joined with '+' fuses with no other label.
  StridedShape labels{{{L("x/o"), 3, 4}, {L("x/i"), 4, 1}, {L("x+y"), 3, 2}, {L("x"), 2, 1}}, 0};
  // Both pairs have fitting strides, 4 = 4 * 1 and 2 = 2 * 1, so only the tags decide that the
  // second pair stays apart.
  labels.compact_range(0, 4, true, std::nullopt);
  EXPECT_EQ(text(labels), "offset: 0, [x/o+x/i=12:1, x+y=3:2, x=2:1]");
  // The same range was valid before the fusion reduced four axes to three, so indices have to be
  // worked out again after compaction.
  EXPECT_EQ(panic_message([&] { labels.compact_range(2, 4, true, std::nullopt); }), "range 2..4 is outside the 3 axes");
}

TEST(StridedShapeEdits, SequencerLayout) {
  // Entries are listed innermost first. 4:32 and 8:4 fuse into 32:4, the unit axis takes the first
  // entry, and unused entries get limit 1 and stride 0.
  const auto layout = sequencer_layout(untagged({{4, 32}, {8, 4}, {1, 1}}, 7)).value();
  EXPECT_THAT(layout.limits, ::testing::ElementsAre(1, 32, 1, 1, 1, 1, 1, 1));
  EXPECT_THAT(layout.strides, ::testing::ElementsAre(1, 4, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(layout.offset, 7u);
  std::vector<std::pair<uint64_t, int64_t>> nine;
  // Strides fall from 3^9 to 3, nine in all. Fusing two axes of size 2 needs a ratio of 2, so none
  // fuse and the eight entries do not suffice.
  for (int64_t stride = 19683; stride > 1; stride /= 3) nine.push_back({2, stride});
  // The last case's stride 2^31 is one above the largest signed 32-bit value.
  const struct {
    StridedShape shape;
    std::string error;
  } failures[] = {
      {untagged(nine), "insufficient sequencer entries: required 9"},
      {untagged({{70000, 2}, {1, 1}}), "70000 is too large for Limit"},
      {StridedShape{{{None(), 2, 3}, {None(), 2, 1}}, -1}, "out of range integral type conversion attempted"},
      {untagged({{2, int64_t{1} << 31}, {2, 1}}), "out of range integral type conversion attempted"},
  };
  for (const auto& f : failures) EXPECT_EQ(sequencer_layout(f.shape).error().message(), f.error) << text(f.shape);
}

TEST(StridedShapeEdits, ScatterBytes) {
  const StridedShape shape = untagged({{2, 2}, {2, 1}}, 1);
  std::vector<uint8_t> destination(6, 0);
  // Bytes follow index order with the last axis fastest, here to positions 1, 2, 3 and 4.
  ASSERT_TRUE(shape.scatter_bytes({1, 2, 3, 4}, destination).has_value());
  EXPECT_THAT(destination, ::testing::ElementsAre(0, 1, 2, 3, 4, 0));
  std::vector<uint8_t> short_destination(4, 0);
  EXPECT_EQ(shape.scatter_bytes({5, 6, 7, 8}, short_destination).error().message(), "invalid write position");
  // Position 4 is past the end, but the three bytes before it have already been written. Unlike
  // copy_strided, nothing is checked up front, so a failed call can leave the destination changed.
  EXPECT_THAT(short_destination, ::testing::ElementsAre(0, 5, 6, 7));
  // The positions are 1 and then -1, and the second cannot become an index.
  EXPECT_EQ(untagged({{2, -2}}, 1).scatter_bytes({9, 9}, destination).error().message(),
            "out of range integral type conversion attempted");
  EXPECT_THAT(panic_message([&] { (void)shape.scatter_bytes({1, 2, 3}, destination); }),
              ::testing::StartsWith("assertion `left == right` failed"));
}

// Positions and bytes are walked together: a count mismatch stops only where one side runs
// out, after the bytes paired before it are written, and a bad position met before that is
// the error.
TEST(StridedShapeEdits, ScatterBytesStopsWhereOneSideEnds) {
  std::vector<uint8_t> destination(4, 0);
  EXPECT_THAT(panic_message([&] { (void)untagged({{3, 1}}).scatter_bytes({1, 2}, destination); }),
              ::testing::StartsWith("assertion `left == right` failed"));
  EXPECT_THAT(destination, ::testing::ElementsAre(1, 2, 0, 0));
  // The opposite mismatch: positions 2 and 3 take 7 and 8, and the 9 has no place to go.
  EXPECT_THAT(panic_message([&] { (void)untagged({{2, 1}}, 2).scatter_bytes({7, 8, 9}, destination); }),
              ::testing::StartsWith("assertion `left == right` failed"));
  EXPECT_THAT(destination, ::testing::ElementsAre(1, 2, 7, 8));
  // The counts differ here too, but the very first position, 5, is out of range and is reported
  // instead.
  EXPECT_EQ(untagged({{3, 1}}, 5).scatter_bytes({1, 2}, destination).error().message(), "invalid write position");
  // The 5 is written at position 0 before -1 fails, which is why the final check finds 5 there.
  EXPECT_EQ(untagged({{3, -1}}).scatter_bytes({5, 6}, destination).error().message(),
            "out of range integral type conversion attempted");
  // No positions and no bytes match, so this succeeds without writing.
  EXPECT_TRUE(untagged({{0, 1}, {3, 1}}).scatter_bytes({}, destination).has_value());
  // A shape without axes has exactly one position, its offset 3.
  EXPECT_TRUE(untagged({}, 3).scatter_bytes({6}, destination).has_value());
  EXPECT_THAT(destination, ::testing::ElementsAre(5, 2, 7, 6));
}

}  // namespace
}  // namespace npu_ir_common
