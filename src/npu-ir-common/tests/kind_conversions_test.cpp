// The plain shape kinds made from the shape enumeration and from multi-part shapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "npu-config/config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/shape/symbolic_multi_shape.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/multi_shape_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using namespace sym_test;
using multi_test::A;
using multi_test::P;
using shape_test::result_text;

// Axes without labels are named by position with tag stride 1, so sizes {2, 3} become 0_1=2 and
// 1_1=3, while existing tags such as c_8 are kept. Labeled, strided and scalar shapes are refused,
// even a strided one whose single axis is labelled and dense.
TEST(KindConversions, DynamicTaggedShapesOfTheShapeKinds) {
  const struct {
    Shape shape;
    std::string outcome;
  } cases[] = {
      {UnlabeledShape{{2, 3}}, "Dynamic[0_1=2, 1_1=3]"},
      {DynamicUnlabeledShape{{V("n")}}, "Dynamic[0_1=n]"},
      {TaggedShape{{{L("h"), 4}, {LS("c", 8), 2}}}, "Dynamic[h=4, c_8=2]"},
      {DynamicTaggedShape{{{L("h"), V("n")}}}, "Dynamic[h=n]"},
      {LabeledShape{AxisSizeMap{LabelSizeMap{{AxisLabel::Batch, 1}}}},
       "error: cannot convert into OriginalShape from LabeledShape { inner: LabeledShape { axis_size_map: "
       "AxisSizeMap { inner: {Batch: 1} } } }"},
      {StridedShape{{{L("a"), 4, 1}}, 0},
       "error: cannot convert into OriginalShape from StridedShape { inner: "
       "offset: 0, [a=4:1] }"},
      {WrappedScalarShape{}, "error: cannot convert into OriginalShape from WrappedScalarShape"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(DynamicTaggedShape::try_from_shape(c.shape)), c.outcome);
}

// The conversion needs exactly one axis class, whose axes then become the tagged axes in order.
TEST(KindConversions, TaggedShapesOfOneClassMultiShapes) {
  MultiShape one_class;
  // The second axis packs c and w with padding on both sides: 2 + 3 * 4 + 1 = 15. It becomes a
  // single axis whose label lists both parts.
  one_class.shape.insert_or_assign(AxisClass::InSlice, {A("h", 3), P(2, {A("c", 3), A("w", 4)}, 1)});
  EXPECT_EQ(result_text(TaggedShape::try_from_multi_shape(one_class)), "[h_1=3, [c_1,w_1]_1=15]");
  EXPECT_EQ(result_text(DynamicTaggedShape::try_from_multi_shape(one_class)), "Dynamic[h_1=3, [c_1,w_1]_1=15]");

  // The size n separates the two targets: the dynamic shape keeps the expression, whereas the
  // plain one needs a constant.
  MultiShape symbolic;
  symbolic.shape.insert_or_assign(AxisClass::InSlice, {MultiShapeAxis::new_sym_axis(LS("n", 1), V("n"))});
  EXPECT_EQ(result_text(DynamicTaggedShape::try_from_multi_shape(symbolic)), "Dynamic[n_1=n]");
  EXPECT_EQ(result_text(TaggedShape::try_from_multi_shape(symbolic)), "error: SymExpr is not a constant");

  // Works on a copy, so one_class keeps its single class. The message gives the number of classes
  // found, 2 here and 0 for the empty shape below.
  MultiShape two_classes = one_class;
  two_classes.shape.insert_or_assign(AxisClass::Partitioning, {A("p", 4)});
  EXPECT_EQ(result_text(TaggedShape::try_from_multi_shape(two_classes)),
            "error: value.shape.keys().len() (2) != 1 (1)");
  EXPECT_EQ(result_text(DynamicTaggedShape::try_from_multi_shape(MultiShape{})),
            "error: value.shape.keys().len() (0) != 1 (1)");
}

// Shapes without axis classes land in InSlice. A multi-shape passes through with its class, and a
// buffer shape spreads over several classes.
TEST(KindConversions, SymbolicMultiShapesOfTheShapeKinds) {
  MultiShape placed;
  placed.shape.insert_or_assign(AxisClass::Partitioning, {A("p", 4)});
  // Filled so that both kinds of padding show: the partitioning size 3 grows by 1 to 4, and the
  // tail size 5 grows by 3 to reach the alignment 8.
  const BufferShape buffer{{}, {}, TaggedShape{{{L("p"), 3}}}, TaggedShape{{{L("h"), 2}}}, TaggedShape{{{L("w"), 5}}},
                           8};
  const struct {
    Shape shape;
    std::string outcome;
  } cases[] = {
      {UnlabeledShape{{2, 3}}, "[ InSlice: [0_1=2, 1_1=3] ] (1)"},
      {TaggedShape{{{L("h"), 4}, {LS("c", 8), 2}}}, "[ InSlice: [h_1=4, c_8=2] ] (1)"},
      {DynamicTaggedShape{{{L("h"), V("n")}}}, "[ InSlice: [dyn_h_1=n] ] (1)"},
      {DynamicUnlabeledShape{{V("n")}}, "[ InSlice: [dyn_0_1=n] ] (1)"},
      {StridedShape{{{L("a"), 4, 3}, {L("b"), 3, 1}}, 0},
       "[ InSlice: [a_1=4, b_1=3] ] (8), calc_buffer: TileAsStrideZero"},
      {StridedShape{{{None(), 4, 1}}, 0},
       "error: the strided shape offset: 0, [None=4:1] has an axis without a label or of tag stride 0"},
      {placed, "[ Partitioning: [p_1=4] ] (8)"},
      // The partitioning axis widened to a power of two, the tail packed and padded.
      {buffer, "[ Partitioning: [[[p_1=3]+1]=4] | InSlice: [h_1=2, [[w_1=5]+3]=8] ] (8)"},
      {WrappedScalarShape{}, "error: shape WrappedScalarShape is not convertible with BufferShape"},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the shape itself is printed to tell which one failed.
    EXPECT_EQ(result_text(to_symbolic_multi_shape(c.shape)), c.outcome) << fmt::format("{}", c.shape);
  }
}

// The result depends on the configured number of chips: a shape without inter-chip axes gets a
// Dummy axis of that size, here 2.
TEST(KindConversions, DramShapesOfTheShapeKinds) {
  npu_config::Config config;
  config.num_chips = 2;
  // Must stay a named variable: a temporary would be destroyed at the end of its statement, before
  // any case runs.
  const npu_config::testing::ScopedConfigOverride two_chips(config);
  const DramShape dram{TaggedShape{{{L("x"), 2}}}, StridedShape{{{L("a"), 4, 1}}, 3}};
  // Strided axes keep their strides and offset. Unlabelled sizes get dense row-major strides, so
  // {2, 3} becomes 2:3 and 3:1, since one step of the outer axis skips the 3 inner elements.
  const struct {
    Shape shape;
    std::string outcome;
  } cases[] = {
      {dram, "DramShape { inter_chip_axes: [x=2], intra_chip_axes: offset: 3, [a=4:1] }"},
      // The split axes go before the per-chip axes, and both offsets are dropped.
      {SplitDramShape{StridedShape{{{L("s"), 3, 16}}, 5}, dram, {}},
       "DramShape { inter_chip_axes: [x=2], intra_chip_axes: offset: 0, [s=3:16, a=4:1] }"},
      {StridedShape{{{L("a"), 4, 2}}, 1},
       "DramShape { inter_chip_axes: [Dummy=2], intra_chip_axes: offset: 1, "
       "[a=4:2] }"},
      {UnlabeledShape{{2, 3}},
       "DramShape { inter_chip_axes: [Dummy=2], intra_chip_axes: offset: 0, "
       "[0_1=2:3, 1_1=3:1] }"},
      {BufferShape{},
       "error: cannot convert into OriginalShape from BufferShape {\n    inner: [] | [] | [] | [] | "
       "[](0),\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(DramShape::from_shape(c.shape)), c.outcome);

  // With offset 32 and stride -16 the three positions are 32, 16 and 0, none of them negative, yet
  // the sign of the stride alone is enough for a refusal.
  const Shape backwards = SplitDramShape{StridedShape{{{L("s"), 3, -16}}, 32}, dram, {}};
  EXPECT_EQ(result_text(DramShape::from_shape(backwards)), "error: Negative strides are not supported.");
}

}  // namespace
}  // namespace npu_ir_common
