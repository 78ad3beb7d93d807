// Edits of tagged shapes and of the classes of multi-part shapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/tests/multi_shape_builders.h"
#include "npu-ir-common/tests/shape_test_support.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using base::testing::panic_message;
using multi_test::A;
using multi_test::I;
using multi_test::O;
using multi_test::P;
using multi_test::strided_axis;
using multi_test::with_aliases;

TEST(TaggedShapeEdits, Split) {
  const TaggedShape shape{{{L("n"), 2}, {L("c"), 12}, {LS("w", 2), 8}}};
  const struct {
    std::size_t position;
    uint64_t inner;
    std::string outcome;
  } cases[] = {
      {1, 4, "[n=2, c/o=3, c/i=4, w_2=8]"},
      {2, 4, "[n=2, c=12, w_8=2, w_2=4]"},
      {1, 12, "[n=2, c/o=1, c/i=12, w_2=8]"},
      {0, 1, "[n/o=2, n/i=1, c=12, w_2=8]"},
      {1, 5, "error: split (axis_index: 1, inner_size: 5) is not valid on shape([n=2, c=12, w_2=8])"},
      {7, 4, "error: split (axis_index: 7, inner_size: 4) is not valid on shape([n=2, c=12, w_2=8])"},
  };
  for (const auto& c : cases) {
    TaggedShape edited = shape;
    const auto result = edited.split(c.position, c.inner);
    EXPECT_EQ(result ? fmt::format("{}", edited) : "error: " + result.error().message(), c.outcome);
    if (!result) EXPECT_EQ(edited, shape);
  }
  TaggedShape edited = shape;
  EXPECT_EQ(panic_message([&] { (void)edited.split(1, 0); }), "attempt to divide by zero");
}

TEST(TaggedShapeEdits, DivCeilAxis) {
  TaggedShape shape{{{L("a"), 9}, {L("b"), 8}, {L("c"), 0}, {L("d"), UINT64_MAX}, {L("a"), 5}}};
  for (const char* label : {"a", "b", "c", "d"}) shape.div_ceil_axis(L(label), 4);
  EXPECT_EQ(fmt::format("{}", shape), "[a=3, b=2, c=0, d=4611686018427387904, a=5]");
  EXPECT_EQ(panic_message([&] { shape.div_ceil_axis(L("e"), 4); }), "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(panic_message([&] { shape.div_ceil_axis(L("a"), 0); }), "attempt to divide by zero");
}

TEST(MultiShapeEdits, TakeInSliceAxis) {
  MultiShape shape;
  shape.shape.insert_or_assign(AxisClass::Partitioning, {A("p", 4)});
  shape.shape.insert_or_assign(AxisClass::InSlice, {A("h", 3), P(0, {A("c", 2)}, 1), A("w", 8)});
  EXPECT_EQ(fmt::format("{}", shape.take_in_slice_axis(1).value()), fmt::format("{}", P(0, {A("c", 2)}, 1)));
  EXPECT_EQ(fmt::format("{}", shape.take_in_slice_axis(1).value()), "w_1=8");
  EXPECT_EQ(fmt::format("{}", shape), "[ Partitioning: [p_1=4] | InSlice: [h_1=3] ] (8)");
  EXPECT_EQ(panic_message([&] { (void)shape.take_in_slice_axis(1); }), "removal index (is 1) should be < len (is 1)");

  MultiShape partitioned;
  partitioned.shape.insert_or_assign(AxisClass::Partitioning, {A("p", 4)});
  EXPECT_EQ(partitioned.take_in_slice_axis(0).error().message(),
            "axis_class InSlice is not member of shape [ Partitioning: [p_1=4] ] (8)");
}

TEST(MultiShapeEdits, RemoveAlias) {
  // The label held the parts of h apart; without it they drain into one axis. Other classes
  // keep the label.
  const MultiShapeAxis h_outer = PlainAxis{OrigKind{}, OffsetAxis{LS("h", 4), 0, 2}, {}};
  const struct {
    std::vector<MultiShapeAxis> in_slice;
    std::string outcome;
  } cases[] = {
      {{A("x", 3), with_aliases(h_outer, {I("m")}), A("h", 4)},
       "[ Partitioning: [<m>p_1=4] | InSlice: [x_1=3, h_1=8] ] (8)"},
      // Inside a pack, at any depth.
      {{P(0, {with_aliases(A("a", 2), {O("m"), O("n")}), P(0, {with_aliases(A("b", 3), {I("m")})}, 1)}, 0), A("c", 4)},
       "[ Partitioning: [<m>p_1=4] | InSlice: [<n>a_1=2, [[b_1=3]+1]=4, c_1=4] ] (8)"},
      // Without the label nothing is drained, not even axes that would fold.
      {{A("x", 3), h_outer, A("h", 4)}, "[ Partitioning: [<m>p_1=4] | InSlice: [x_1=3, h_4=2, h_1=4] ] (8)"},
      // The axes are drained around the positions found before any drain: the first drain
      // merges the parts of h, so the second, around the old position 3, now past the end,
      // takes the inner part of y alone and the parts of y stay apart.
      {{with_aliases(h_outer, {I("m")}), A("h", 4), strided_axis("y", 5, 0, 3), with_aliases(A("y", 5), {O("m")})},
       "[ Partitioning: [<m>p_1=4] | InSlice: [h_1=8, y_5=3, y_1=5] ] (8)"},
  };
  for (const auto& c : cases) {
    MultiShape shape;
    shape.shape.insert_or_assign(AxisClass::Partitioning, {with_aliases(A("p", 4), {O("m")})});
    shape.shape.insert_or_assign(AxisClass::InSlice, c.in_slice);
    ASSERT_TRUE(shape.remove_alias(AxisClass::InSlice, "m"));
    EXPECT_EQ(fmt::format("{}", shape), c.outcome);
  }

  MultiShape partitioned;
  partitioned.shape.insert_or_assign(AxisClass::Partitioning, {with_aliases(A("p", 4), {O("m")})});
  const MultiShape before = partitioned;
  EXPECT_EQ(partitioned.remove_alias(AxisClass::InSlice, "m").error().message(),
            "axis_class InSlice is not member of shape [ Partitioning: [<m>p_1=4] ] (8)");
  EXPECT_EQ(partitioned, before);
}

}  // namespace
}  // namespace npu_ir_common
