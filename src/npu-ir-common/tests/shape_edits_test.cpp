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
using multi_test::P;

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

}  // namespace
}  // namespace npu_ir_common
