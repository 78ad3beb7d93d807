// Class queries, axis placement and class alignment of multi-part shapes.
#include <gtest/gtest.h>

#include <limits>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;
using namespace tag_test;
using namespace sym_test;
using base::testing::panic_message;

// An axis prints as label_stride=size, as in a_1=4, and padding as [[...]+n]=total, so one string
// checks the order, strides, sizes and padding of a class at once.
std::string class_text(const MultiShape& shape, AxisClass axis_class) {
  return axes_text(shape.axes_of_class(axis_class));
}

// [a (volume 4), b (volume 3), c (volume 2)]
MultiShape abc() { return one_class(AxisClass::InSlice, {A("a", 4), A("b", 3), A("c", 2)}); }

// A class volume is the product of its axis volumes with padding counted. Here InSlice is 4 * 3 *
// 2 = 24, Chip is 2, Cluster is 1 + 2 = 3 and Access is 4 * 8 * 5 = 160.
TEST(MultiShapeClassQuery, Volumes) {
  MultiShape shape = abc();
  shape.shape.insert_or_assign(AxisClass::Chip, {A("x", 2)});
  shape.shape.insert_or_assign(AxisClass::Cluster, {P(1, {A("y", 2)}, 0)});
  // The symbolic tile has the constant size 5. It counts in the full volume but not in
  // tile_volume, which gives 4 for Access, from t alone.
  const MultiShapeAxis sym_tile = SymbolicAxis{TileKind{}, SymOffsetAxis{LS("s", 1), C(0), C(5)}, {}};
  shape.shape.insert_or_assign(AxisClass::Access, {Tile("t", 4), A("o", 8), sym_tile});
  EXPECT_EQ(shape.volume().value(), 24u * 2 * 3 * 160);
  EXPECT_EQ(shape.in_slice_volume().value(), 24u);
  EXPECT_EQ(shape.chip_cluster_volume().value(), 6u);
  // The shape has no Split class, and an absent class counts as 1, the empty product, so it does
  // not disturb a larger product.
  EXPECT_EQ(shape.volume_of_classes(AxisClass::Split).value(), 1u);
  EXPECT_EQ(shape.tile_volume(AxisClass::Access).value(), 4u);
  EXPECT_EQ(shape.tile_volume(AxisClass::InSlice).value(), 1u);
  EXPECT_EQ(MultiShape().volume().value(), 1u);

  // Products past 64 bits are errors, not wrapped values.
  const uint64_t big = uint64_t{1} << 40;
  MultiShape huge = one_class(AxisClass::InSlice, {A("a", big), A("b", big)});
  // The inner axis of 2^40 positions is no multiple of 3, so a search for an aligned part cannot
  // end there and has to take in a, where the product reaches 2^80. A tail alignment of 8 would
  // already be met by b.
  huge.tail_alignment = 3;
  EXPECT_FALSE(huge.volume());
  EXPECT_FALSE(huge.in_slice_volume());
  EXPECT_FALSE(huge.tail_aligned_volume());
  EXPECT_FALSE(huge.divisible_prefix(AxisClass::InSlice, 3));
}

// The stride of an axis is the volume of the axes inside it: nothing lies inside c, so it is 1, b
// has c inside it for 2, and a has b and c for 3 * 2 = 6.
TEST(MultiShapeClassQuery, StridesAndPositions) {
  const MultiShape shape = abc();
  const auto stride = [&](const MultiShapeAxis& axis) { return shape.axis_stride(AxisClass::InSlice, axis); };
  EXPECT_EQ(stride(A("c", 2)).value(), 1u);
  EXPECT_EQ(stride(A("b", 3)).value(), 2u);
  EXPECT_EQ(stride(A("a", 4)).value(), 6u);
  // A missing axis and a missing class give the same kind of error, which names the axis that was
  // looked for.
  EXPECT_EQ(stride(A("d", 2)).error().message(), "cannot find axis d_1=2");
  EXPECT_EQ(shape.axis_stride(AxisClass::Chip, A("a", 4)).error().message(), "cannot find axis a_1=4");
  // Equality decides: of two equal axes the inner one is found.
  EXPECT_EQ(one_class(AxisClass::InSlice, {A("a", 2), A("a", 2)}).axis_stride(AxisClass::InSlice, A("a", 2)).value(),
            1u);

  // A position of nullopt means that the query succeeds but finds no place to divide the class.
  struct Case {
    const char* query;
    uint64_t value;
    std::optional<std::size_t> position;
  };
  // Counted from the inner side, the running volumes are 2 at c, 6 at b and 24 at a. The value 6
  // is therefore met at position 1, 24 at position 0 and 2 at position 2, while 5 neither divides
  // nor equals any of them.
  const Case cases[] = {
      {"divisible_prefix", 6, 1},   {"divisible_prefix", 5, std::nullopt}, {"divisible_prefix", 2, 2},
      {"class_volume_split", 6, 1}, {"class_volume_split", 24, 0},         {"class_volume_split", 5, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = std::string_view(c.query) == "divisible_prefix"
                           ? shape.divisible_prefix(AxisClass::InSlice, c.value).value()
                           : shape.class_volume_split(AxisClass::InSlice, c.value).value();
    // This has to be an ASSERT, because the checks below dereference c.position whenever a result
    // was found.
    ASSERT_EQ(found.has_value(), c.position.has_value()) << c.query << " " << c.value;
    if (found) {
      EXPECT_EQ(found->position, *c.position) << c.query << " " << c.value;
      // The pointers are compared, not the axes: the result refers to the element stored in the
      // shape and is not a copy of it.
      EXPECT_EQ(found->axis, &shape.axes_of_class(AxisClass::InSlice)[*c.position]);
    }
  }
  // An axis of volume 1 is never chosen.
  const MultiShape unit_first = one_class(AxisClass::InSlice, {A("a", 1), A("b", 6)});
  // The volume from a inwards is 6 just as it is from b inwards, so the volume alone would fit
  // both positions.
  EXPECT_EQ(unit_first.class_volume_split(AxisClass::InSlice, 6).value()->position, 1u);
  // For an absent class both queries succeed with no position, whereas axis_stride reports an
  // error.
  EXPECT_FALSE(abc().class_volume_split(AxisClass::Chip, 6).value());
  EXPECT_FALSE(abc().divisible_prefix(AxisClass::Chip, 6).value());

  // The divisors the queries have no answer for are errors.
  EXPECT_EQ(shape.divisible_prefix(AxisClass::InSlice, 0).error().message(),
            "the class InSlice cannot be divided by 0");
  // The 2 positions of b do not make up 6, so the search goes on to a, whose size of 0 is reported
  // instead of being used as a divisor.
  EXPECT_EQ(
      one_class(AxisClass::InSlice, {A("a", 0), A("b", 2)}).class_volume_split(AxisClass::InSlice, 6).error().message(),
      "the axis a_1=0 of class InSlice has no positions to divide by");

  // With true the index counts from the innermost axis, with false from the outermost, but the
  // returned position is always counted from the outside. Index 0 from the inside is thus c at
  // position 2.
  EXPECT_EQ(shape.axis_of_class_at(AxisClass::InSlice, true, 0).value().position, 2u);
  EXPECT_EQ(shape.axis_of_class_at(AxisClass::InSlice, false, 0).value().axis,
            &shape.axes_of_class(AxisClass::InSlice)[0]);
  EXPECT_EQ(shape.axis_of_class_at(AxisClass::InSlice, true, 3).error().message(),
            "i < shape.len() (false) != true (true)");
  // An absent class behaves like one of length 0, so even index 0 is out of range.
  EXPECT_EQ(shape.axis_of_class_at(AxisClass::Chip, false, 0).error().message(),
            "i < shape.len() (false) != true (true)");
}

TEST(MultiShapeClassQuery, TailAlignedVolume) {
  struct Case {
    uint64_t tail_alignment;
    std::string expected;
  };
  // The volumes from the inside are 2, 8 and 40, and the first multiple of the alignment is the
  // answer. An alignment of 1 still takes in the innermost axis and gives 2, and 3 divides none of
  // them.
  const Case cases[] = {
      {8, "8"},
      {3, "tail_alignment aligned part not found"},
      {1, "2"},
      {0, "the tail alignment of [ InSlice: [a_1=5, b_1=4, c_1=2] ] (0) is 0"},
  };
  for (const Case& c : cases) {
    MultiShape shape = one_class(AxisClass::InSlice, {A("a", 5), A("b", 4), A("c", 2)});
    shape.tail_alignment = c.tail_alignment;
    const auto volume = shape.tail_aligned_volume();
    EXPECT_EQ(volume ? std::to_string(*volume) : volume.error().message(), c.expected) << c.tail_alignment;
  }
  // The default tail alignment of 8 would fit the 8 positions of a, but a Chip axis does not count
  // towards the tail.
  EXPECT_EQ(one_class(AxisClass::Chip, {A("a", 8)}).tail_aligned_volume().error().message(),
            "tail_alignment aligned part not found");
}

TEST(MultiShapeClassQuery, PlacementAndReferences) {
  MultiShape shape = abc();
  ASSERT_TRUE(shape.push_front_axis(AxisClass::InSlice, A("z", 5)));
  // After the push the class holds four axes, so index 4 is the end and appends y. The next
  // insertion at 1 moves everything after z one place back.
  ASSERT_TRUE(shape.insert_axis(AxisClass::InSlice, 4, A("y", 7)));
  ASSERT_TRUE(shape.insert_axis(AxisClass::InSlice, 1, A("x", 6)));
  EXPECT_EQ(class_text(shape, AxisClass::InSlice), "[z_1=5, x_1=6, a_1=4, b_1=3, c_1=2, y_1=7]");
  EXPECT_EQ(shape.push_front_axis(AxisClass::Chip, A("z", 5)).error().message(),
            class_not_member(AxisClass::Chip, shape).message());
  // An index past the end panics, unlike the missing class above, which comes back as an error the
  // caller can handle.
  EXPECT_EQ(panic_message([&] { (void)shape.insert_axis(AxisClass::InSlice, 7, A("w", 2)); }),
            "insertion index (is 7) should be <= len (is 6)");

  const AxisTag group = LS("g", 4);
  EXPECT_FALSE(shape.refers_to(group));
  // The reference is nested inside a pack, so finding it takes a search through the packed axes
  // and not just the top level of the class.
  shape.shape.insert_or_assign(AxisClass::Partitioning,
                               {P(0, {A("p", 2), MultiShapeAxis::from_packed_tag(group, 2, 0, 3)}, 0)});
  EXPECT_TRUE(shape.refers_to(group));
  // The whole tag has to match: the same label with stride 8 is a different group from g with
  // stride 4.
  EXPECT_FALSE(shape.refers_to(LS("g", 8)));

  // A symbolic tag and a bare label both become an axis of stride 1 and offset 0; nothing of
  // V("n") shows in the result.
  EXPECT_EQ(MultiShapeAxis::from_labelled_tag(Sym("x", V("n")), 5), A("x", 5));
  EXPECT_EQ(MultiShapeAxis::from_labelled_tag(L("x"), 5), A("x", 5));
  EXPECT_EQ(MultiShapeAxis::from_tagged_axis(TaggedAxis{LS("x", 3), 5}),
            MultiShapeAxis(PlainAxis{OrigKind{}, OffsetAxis{LS("x", 3), 0, 5}, {}}));
}

// --- class alignment -------------------------------------------------------------------------

TEST(MultiShapeClassAlignment, WholeClass) {
  struct Case {
    uint64_t alignment;
    std::string expected;
  };
  const Case cases[] = {
      {8, "[[[a_1=3, b_1=5]+1]=16]"},  // 15 padded to 16
      {5, "[a_1=3, b_1=5]"},           // already aligned
      {1, "[a_1=3, b_1=5]"},
      {0, "the class InSlice cannot be aligned to 0"},
  };
  for (const Case& c : cases) {
    MultiShape shape = one_class(AxisClass::InSlice, {A("a", 3), A("b", 5)});
    const auto aligned = shape.align_class(AxisClass::InSlice, WholeClassAlignment{}, c.alignment);
    EXPECT_EQ(aligned ? class_text(shape, AxisClass::InSlice) : aligned.error().message(), c.expected) << c.alignment;
  }
  // A class with a volume of 0 is refused, although 0 is arithmetically a multiple of 4.
  MultiShape empty_axis = one_class(AxisClass::InSlice, {A("a", 0)});
  EXPECT_EQ(empty_axis.align_class(AxisClass::InSlice, WholeClassAlignment{}, 4).error().message(),
            "[a_1=0] has no positions to align");
  MultiShape shape = abc();
  EXPECT_EQ(shape.align_class(AxisClass::Chip, WholeClassAlignment{}, 4).error().message(),
            class_not_member(AxisClass::Chip, shape).message());
}

TEST(MultiShapeClassAlignment, PowerOfTwoAxes) {
  struct Case {
    std::vector<MultiShapeAxis> axes;
    uint64_t alignment;
    std::string expected;
  };
  // In the first row the padded sizes are 4 and 8, so the class ends at 32 positions, a multiple
  // of 16. Padding goes to single axes here, where WholeClassAlignment wraps the class in one
  // pack.
  const Case cases[] = {
      // b to a multiple of 4 (4 remain), a to a multiple of 4.
      {{A("a", 7), A("b", 3)}, 16, "[[[a_1=7]+1]=8, [[b_1=3]+1]=4]"},
      // a to a multiple of 1, then, nothing left to take, the outermost axis to 8.
      {{A("a", 1)}, 8, "[[[a_1=1]+7]=8]"},
      // The innermost axis is taken once even for alignment 1.
      {{A("a", 3), A("b", 3)}, 1, "[a_1=3, b_1=3]"},
      {{A("a", 3)}, 12, "alignment.is_power_of_two() (false) != true (true)"},
      {{A("a", 3)}, 0, "alignment.is_power_of_two() (false) != true (true)"},
      // An overflow leaves the class as it was.
      {{A("a", std::numeric_limits<uint64_t>::max())}, 2, "[a_1=18446744073709551615] aligned to 2 exceeds 64 bits"},
  };
  for (const Case& c : cases) {
    MultiShape shape = one_class(AxisClass::InSlice, c.axes);
    const auto aligned = shape.align_class(AxisClass::InSlice, PowerOfTwoAxesAlignment{}, c.alignment);
    EXPECT_EQ(aligned ? class_text(shape, AxisClass::InSlice) : aligned.error().message(), c.expected)
        << axes_text(c.axes) << " to " << c.alignment;
    // This holds for any failing row, not just the overflow: the class must still read like the
    // input axes, so padding may not be stored before the last check has passed.
    if (!aligned) {
      EXPECT_EQ(class_text(shape, AxisClass::InSlice), axes_text(c.axes));
    }
  }
}

TEST(MultiShapeClassAlignment, Runs) {
  struct Case {
    ClassAlignment mode;
    uint64_t alignment;
    std::string expected;
  };
  // The first number is how many axes to skip, from the inside for InnerRunAlignment and from the
  // outside for OuterRunAlignment; the second is the length of the run. {1, 2} thus pads a and b
  // together in the inner mode (15 to 16), but b and c in the outer mode (15 to 16).
  const Case cases[] = {
      {InnerRunAlignment{0, 1}, 4, "[a_1=3, b_1=5, [[c_1=3]+1]=4]"},
      {InnerRunAlignment{1, 2}, 8, "[[[a_1=3, b_1=5]+1]=16, c_1=3]"},
      {OuterRunAlignment{1, 2}, 4, "[a_1=3, [[b_1=5, c_1=3]+1]=16]"},
      {OuterRunAlignment{0, 1}, 1, "[a_1=3, b_1=5, c_1=3]"},
      {InnerRunAlignment{2, 2}, 4, "a run of 2 axes after 2 lies past the 3 axes of class InSlice"},
      {OuterRunAlignment{3, 1}, 4, "a run of 1 axes after 3 lies past the 3 axes of class InSlice"},
      {OuterRunAlignment{0, 1}, 0, "a run of axes cannot be aligned to 0"},
  };
  for (const Case& c : cases) {
    MultiShape shape = one_class(AxisClass::InSlice, {A("a", 3), A("b", 5), A("c", 3)});
    const auto aligned = shape.align_class(AxisClass::InSlice, c.mode, c.alignment);
    EXPECT_EQ(aligned ? class_text(shape, AxisClass::InSlice) : aligned.error().message(), c.expected)
        << base::debug_string(c.mode);
  }
}

}  // namespace
}  // namespace npu_ir_common
