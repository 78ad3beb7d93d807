// The padding of a shape's innermost axes: the padding test and the removal of a padding-only
// axis.
#include <gtest/gtest.h>

#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_padding.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;

TEST(MultiShapePadding, OnlyAPackWithOwnPaddingHasPadding) {
  EXPECT_FALSE(has_padding(A("w", 8)));
  EXPECT_FALSE(has_padding(P(0, {A("w", 8)}, 0)));
  EXPECT_TRUE(has_padding(P(0, {A("w", 5)}, 3)));
  EXPECT_TRUE(has_padding(P(1, {A("w", 7)}, 0)));
  EXPECT_TRUE(has_padding(MultiShapeAxis::compose(8)));
}

TEST(MultiShapePadding, TheInnermostPackedAxisOfAPaddingOnlyAxisLeaves) {
  // A padding-only axis that holds no axis leaves the class.
  MultiShape shape = in_slice({A("h", 3), MultiShapeAxis::compose(8)});
  EXPECT_EQ(remove_innermost_packed_axis(shape, MultiShapeAxis::compose(8)).value(), MultiShapeAxis::compose(8));
  EXPECT_EQ(in_slice_text(shape), "[h_1=3]");

  // Nested packs: the innermost one leaves the pack holding it.
  const MultiShapeAxis nested = P(0, {P(0, {}, 1), MultiShapeAxis::compose(4)}, 0);
  shape = in_slice({A("h", 3), nested});
  EXPECT_EQ(remove_innermost_packed_axis(shape, nested).value(), MultiShapeAxis::compose(4));
  EXPECT_EQ(shape.axes_of_class(AxisClass::InSlice).back(), P(0, {P(0, {}, 1)}, 0));

  // An axis holding data, or one the class lacks: none, the shape unchanged.
  const MultiShapeAxis lanes = P(0, {A("w", 5)}, 3);
  shape = in_slice({A("h", 3), lanes});
  const MultiShape before = shape;
  EXPECT_EQ(remove_innermost_packed_axis(shape, lanes).value(), std::nullopt);
  EXPECT_EQ(remove_innermost_packed_axis(shape, MultiShapeAxis::compose(8)).value(), std::nullopt);
  EXPECT_EQ(shape, before);

  MultiShape partitioned = one_class(AxisClass::Partitioning, {A("p", 4)});
  EXPECT_FALSE(remove_innermost_packed_axis(partitioned, MultiShapeAxis::compose(8)).has_value());
}

}  // namespace
}  // namespace npu_ir_common
