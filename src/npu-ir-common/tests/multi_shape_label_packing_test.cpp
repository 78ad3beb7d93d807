// Packing a class's axes under a label by the strides they span, and dissolving the label.
#include <gtest/gtest.h>

#include <string>

#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_label_packing.h"
#include "npu-ir-common/tests/multi_shape_builders.h"

namespace npu_ir_common {
namespace {

using namespace multi_test;

// Takes the shape by reference and edits it when packing succeeds. The class is fixed to InSlice,
// which is why a shape holding only Partitioning yields the missing-class message.
std::string packed_text(MultiShape& shape, uint64_t base, uint64_t limit) {
  const auto packed = pack_stride_range(shape, AxisClass::InSlice, base, limit, AxisTagLabel::owned("x"));
  return packed ? fmt::format("{}", **packed) : packed.error().message();
}

TEST(MultiShapeLabelPacking, PacksTheAxesBetweenTwoStrides) {
  struct Case {
    uint64_t base;
    uint64_t limit;
    uint64_t volume;
  };
  // h=4 outside w=8: [2, 16) cuts both, [8, 32) is h, [4, 4) is empty.
  for (const Case& c : {Case{2, 16, 8}, Case{8, 32, 4}, Case{1, 8, 8}, Case{4, 4, 1}}) {
    // A fresh shape for each case, since packing rewrites it. The expected volume is limit / base:
    // 16 / 2 = 8, 32 / 8 = 4, 8 / 1 = 8, and 4 / 4 = 1 for the empty range.
    MultiShape shape = one_class(AxisClass::InSlice, {A("h", 4), A("w", 8)});
    const auto packed = pack_stride_range(shape, AxisClass::InSlice, c.base, c.limit, AxisTagLabel::owned("x"));
    ASSERT_TRUE(packed) << c.base << " " << packed.error().message();
    EXPECT_EQ((*packed)->volume(), c.volume) << in_slice_text(shape);
    const auto found = shape.find_axis_with_alias(AxisClass::InSlice, "x");
    ASSERT_TRUE(found);
    // The labelled pack must start exactly at the base stride, and the class must still hold 4 * 8
    // = 32, because packing regroups positions without adding or losing any.
    EXPECT_EQ(shape.axis_stride(AxisClass::InSlice, *found->axis).value(), c.base) << in_slice_text(shape);
    EXPECT_EQ(shape.in_slice_volume().value(), 32u);
  }
}

TEST(MultiShapeLabelPacking, RefusesRangesItCannotPack) {
  MultiShape shape = one_class(AxisClass::InSlice, {A("h", 4), A("w", 8)});
  // The limit must be a multiple of the base: 16 % 3 leaves 1. A base of 0 has its own message, so
  // it never reaches that remainder.
  EXPECT_EQ(packed_text(shape, 3, 16), "limit_stride % base_stride (1) != 0 (0)");
  EXPECT_EQ(packed_text(shape, 0, 16), "the base stride of a packed range is 0");
  EXPECT_EQ(packed_text(shape, 1, 0), "the limit stride of a packed range is 0");
  MultiShape empty = one_class(AxisClass::InSlice, {});
  EXPECT_EQ(packed_text(empty, 1, 2), "Trying to pack in empty class");
  MultiShape other = one_class(AxisClass::Partitioning, {A("p", 4)});
  EXPECT_TRUE(packed_text(other, 1, 2).starts_with("axis_class InSlice is not member of shape"));
}

TEST(MultiShapeLabelPacking, UnpackingDissolvesTheLabelledPack) {
  MultiShape shape = one_class(AxisClass::InSlice, {A("h", 4), A("w", 8)});
  const std::string before = in_slice_text(shape);
  ASSERT_TRUE(pack_stride_range(shape, AxisClass::InSlice, 1, 32, AxisTagLabel::owned("x")));
  // Dissolving a label that the class lacks succeeds and leaves the pack under x alone; only a
  // missing class, as in the last check, is an error.
  ASSERT_TRUE(unpack_label(shape, AxisClass::InSlice, "y"));
  EXPECT_TRUE(shape.position_of_alias(AxisClass::InSlice, "x"));
  ASSERT_TRUE(unpack_label(shape, AxisClass::InSlice, "x"));
  EXPECT_FALSE(shape.position_of_alias(AxisClass::InSlice, "x"));
  EXPECT_EQ(in_slice_text(shape), before);
  EXPECT_FALSE(unpack_label(shape, AxisClass::Partitioning, "x"));
}

}  // namespace
}  // namespace npu_ir_common
