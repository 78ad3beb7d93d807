// The fixed-point records of quantized operations built from element types.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/panic_message.h"
#include "npu-alu/quantized_elementwise.h"
#include "npu-alu/requantize_params.h"
#include "npu-ir-common/element/element_type.h"
#include "npu_alu_test_support.h"

namespace npu_alu {
namespace {

using alu_test::kHalf;
using base::testing::panic_message;
using npu_ir_common::ElementType;

ElementType int8(int32_t zero_point, double scale) {
  return ElementType::int8_with_zero_point_and_scale(zero_point, scale).value();
}

// An Int8 type of the single range [value, value].
ElementType int8_point(double value) {
  return {npu_ir_common::ElementKind::Int8, npu_ir_common::QuantizationInfo{{{value, value}}, {}}};
}

// Scales 0.5 (half, tie) and 0.25 (quarter); the output's scale is 1.
const ElementType half = int8(1, 0.5);
const ElementType quarter = int8(2, 0.25);
const ElementType tie = int8(7, 0.5);
const ElementType unit = int8(3, 1.0);

TEST(QuantParamsFromTypes, AddSubOrderOperandsByScale) {
  const struct {
    const char* name;
    AddSubParams params;
    AddSubParams expected;
  } cases[] = {
      {"add", AddSubParams::from_element_types(half, quarter, unit), {kHalf, kHalf, 1, 2, 3, -1, -19, 20}},
      // The right operand has the larger scale: the two change places.
      {"add swapped", AddSubParams::from_element_types(quarter, half, unit), {kHalf, kHalf, 1, 2, 3, -1, -19, 20}},
      // Equal scales keep the left operand first.
      {"add tie", AddSubParams::from_element_types(tie, half, unit), {kHalf, kHalf, 7, 1, 3, 0, -19, 20}},
      // Left minus right, whichever goes first: the second, respectively the first, scale negated.
      {"sub",
       AddSubParams::from_element_types_for_subtraction(half, quarter, unit),
       {-kHalf, kHalf, 1, 2, 3, -1, -19, 20}},
      {"sub swapped",
       AddSubParams::from_element_types_for_subtraction(quarter, half, unit),
       {-kHalf, -kHalf, 1, 2, 3, -1, -19, 20}},
      {"sub tie",
       AddSubParams::from_element_types_for_subtraction(tie, half, unit),
       {-kHalf, kHalf, 7, 1, 3, 0, -19, 20}},
      // Kinds without quantization enter with scale 1 and zero point 0.
      {"float", AddSubParams::from_element_types(ElementType{}, ElementType{}, ElementType{}),
       AddSubParams::for_add(0, 0, 0, 1.0, 1.0, 1.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.params, c.expected) << c.name;
}

TEST(QuantParamsFromTypes, DivAndRequantize) {
  // 0.5 / (0.25 x 1) = 2 = 0.5 x 2^2.
  EXPECT_EQ(DivParams::from_element_types(half, quarter, unit), (DivParams{1, 2, 3, 1073741824, 2}));
  EXPECT_EQ(DivParams::from_element_types(half, quarter, ElementType{}), (DivParams{1, 2, 0, 1073741824, 2}));
  EXPECT_EQ(RequantizeParams::from_element_types(half, quarter), (RequantizeParams{1, 2, 1073741824, 2}));
  EXPECT_EQ(RequantizeParams::from_element_types(quarter, ElementType{}), (RequantizeParams{2, 0, 1073741824, -1}));

  // A range of one point: the scale is the float epsilon, and the zero point 0 for the range 0.
  const ElementType point = int8_point(0.0);
  EXPECT_EQ(RequantizeParams::from_element_types(point, ElementType{}),
            RequantizeParams::from_scales(0, 0, 0x1p-52, 1.0));
}

TEST(QuantParamsFromTypes, TypesWithoutOneZeroPointStop) {
  const ElementType point = int8_point(1.0);
  EXPECT_EQ(panic_message([&] { (void)RequantizeParams::from_element_types(half, point); }),
            "zero point is infinite when max == min != 0");
  const ElementType per_axis = ElementType::int32_with_scales({0.5, 0.25}, npu_ir_common::AxisIndex{0}).value();
  EXPECT_EQ(panic_message([&] { (void)AddSubParams::from_element_types(half, per_axis, unit); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
}

}  // namespace
}  // namespace npu_alu
