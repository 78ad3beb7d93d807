// Packing a range of a class into one named axis.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;
using namespace tag_test;

// No marker survives a packing, and the packed axis carries the name on both sides.
void expect_clean(const MultiShape& shape, const MultiShapeAxis& packed, const std::string& name) {
  for (const std::string_view marker : {"__base_inner__", "__limit_outer__", "__pack_range__", "__dummy__"}) {
    for (const MultiShapeAxis& axis : shape.axes_of_class(AxisClass::InSlice)) {
      EXPECT_FALSE(axis.has_alias(marker, true)) << marker << " in " << in_slice_text(shape);
    }
  }
  EXPECT_TRUE(packed.aliases() == (AliasList{O(name), I(name)})) << fmt::format("{}", packed);
}

TEST(MultiShapeClassPacking, LocateTag) {
  // h of 12 in two parts: h(stride 4)=3 outside h=4; w between them is not part of h.
  const MultiShape shape = one_class(AxisClass::InSlice, {strided_axis("h", 4, 0, 3), A("h", 4), A("w", 5)});
  const auto located = shape.locate_tag(AxisClass::InSlice, LS("h", 1));
  ASSERT_TRUE(located);
  ASSERT_EQ(located->parts.size(), 2u);
  EXPECT_EQ(located->parts[0].position, 0u);
  EXPECT_EQ(located->parts[1].position, 1u);
  EXPECT_EQ(located->ratio, 1u);
  // A tag of stride 2 lies inside the inner part, two positions to a step.
  const auto inner = shape.locate_tag(AxisClass::InSlice, LS("h", 2));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->ratio, 2u);
  EXPECT_EQ(inner->parts.size(), 2u);
  EXPECT_FALSE(shape.locate_tag(AxisClass::InSlice, LS("c", 1)));
  EXPECT_FALSE(shape.locate_tag(AxisClass::InSlice, LS("h", 3)));  // not a multiple of a part's stride
  EXPECT_FALSE(shape.locate_tag(AxisClass::Chip, LS("h", 1)));
  EXPECT_FALSE(shape.locate_tag(AxisClass::InSlice, Broadcast()));
}

TEST(MultiShapeClassPacking, FindTagsInClassStopsAtTheFirstMissingTag) {
  const MultiShape shape = one_class(AxisClass::InSlice, {strided_axis("h", 4, 0, 3), A("h", 4), A("w", 5)});
  const std::vector<AxisTag> found{LS("w", 1), LS("h", 2)};
  const auto located = shape.find_tags_in_class(AxisClass::InSlice, found);
  ASSERT_TRUE(located);
  ASSERT_EQ(located->size(), 2u);
  EXPECT_EQ((*located)[0].parts[0].position, 2u);
  EXPECT_EQ((*located)[1].ratio, 2u);
  const std::vector<AxisTag> missing{LS("h", 1), LS("c", 4), LS("d", 1)};
  EXPECT_EQ(shape.find_tags_in_class(AxisClass::InSlice, missing).error().message(), "cannot find tag c_4");
  EXPECT_TRUE(shape.find_tags_in_class(AxisClass::Chip, {})->empty()) << "an empty list looks at nothing";
}

TEST(MultiShapeClassPacking, CustomSizes) {
  // One axis h of 24 positions: its range has a limit of 24 base units.
  struct Case {
    PackVolume size;
    std::string expected;
  };
  const Case cases[] = {
      {{5, true}, "invalid custom size Some((5, true))"},
      {{5, false}, "[<n>h_1=24<n>]"},
      {{6, true}, "[h_6=4, <n>h_1=6<n>]"},
      {{6, false}, "[h_6=4, <n>h_1=6<n>]"},
      {{24, true}, "[<n>h_1=24<n>]"},
      {{0, false}, "invalid custom size Some((0, false))"},
  };
  for (const Case& c : cases) {
    MultiShape shape = one_class(AxisClass::InSlice, {A("h", 24)});
    const auto packed = shape.pack_range(AxisClass::InSlice, {LS("h", 1)}, AxisTagLabel::owned("n"), c.size);
    EXPECT_EQ(packed ? in_slice_text(shape) : packed.error().message(), c.expected) << fmt::format("{}", c.size);
    if (packed) {
      expect_clean(shape, **packed, "n");
      EXPECT_EQ(shape.in_slice_volume().value(), 24u);
    }
  }
}

TEST(MultiShapeClassPacking, PacksTheRunOfSeveralTags) {
  MultiShape shape = one_class(AxisClass::InSlice, {A("c", 2), A("h", 3), A("w", 4), A("x", 5)});
  const auto packed =
      shape.pack_range(AxisClass::InSlice, {LS("h", 1), LS("w", 1)}, AxisTagLabel::owned("hw"), PackVolume{12, true});
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(in_slice_text(shape), "[c_1=2, <hw>[h_1=3, w_1=4]=12<hw>, x_1=5]");
  expect_clean(shape, **packed, "hw");
  EXPECT_EQ(shape.in_slice_volume().value(), 120u);
}

TEST(MultiShapeClassPacking, UnitSizeOnlyNamesTheAxis) {
  MultiShape shape = one_class(AxisClass::Chip, {A("w", 4)});
  shape.shape.insert_or_assign(AxisClass::InSlice, {A("h", 3), A("w", 4)});
  const auto packed =
      shape.pack_range(AxisClass::InSlice, {LS("w", 1)}, AxisTagLabel::owned("n"), PackVolume{1, false});
  ASSERT_TRUE(packed);
  // The first equal axis over all classes in stored order takes the name.
  EXPECT_EQ(in_slice_text(shape), "[h_1=3, w_1=4]");
  EXPECT_EQ(axes_text(shape.axes_of_class(AxisClass::Chip)), "[<n>w_1=4<n>]");
  EXPECT_EQ(*packed, &shape.axes_of_class(AxisClass::Chip)[0]);
}

TEST(MultiShapeClassPacking, Errors) {
  struct Case {
    std::vector<MultiShapeAxis> axes;
    std::vector<AxisTag> tags;
    std::string expected;
  };
  const Case cases[] = {
      {{A("h", 3), A("w", 4)}, {LS("c", 1)}, "cannot find tag c_1"},
      {{A("h", 3), A("w", 4)}, {LS("h", 1), LS("c", 1)}, "cannot find tag c_1"},
      // a and b are apart: a's class stride 12, b's extent 4.
      {{A("a", 2), A("m", 3), A("b", 4)}, {LS("a", 1), LS("b", 1)}, "*x_stride (12) != y.size() * *y_stride (4)"},
      // h of stride 2 ends inside w's step: two positions of h are left over.
      {{A("h", 4), A("w", 4)}, {LS("h", 2), LS("w", 1)}, "*inner_size (2) != 1 (1)"},
  };
  for (const Case& c : cases) {
    MultiShape shape = one_class(AxisClass::InSlice, c.axes);
    const auto packed = shape.pack_range(AxisClass::InSlice, c.tags, AxisTagLabel::owned("n"), PackVolume{1, false});
    ASSERT_FALSE(packed) << in_slice_text(shape);
    EXPECT_EQ(packed.error().message(), c.expected);
    // The tags are located before anything changes.
    EXPECT_EQ(in_slice_text(shape), axes_text(c.axes));
  }
}

}  // namespace
}  // namespace npu_ir_common
