/*
 * Checks how element types are derived from others: the type used to accumulate sums, types built
 * from scales, zero points or a range, and retyping in place. Quantization is kept as a
 * real-valued min and max per entry, and the scale follows as their distance divided by the number
 * of steps. Zero, infinite and NaN scales come back as errors, whereas a range of zero width is
 * given a tiny scale of 2^-52.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using K = ElementKind;
using tensor_test::kInf;
using tensor_test::per_tensor;

// One range and no axis: the whole tensor shares it.
QuantizationInfo single(double min, double max) { return QuantizationInfo{{{min, max}}, {}}; }

TEST(AccumulationType, ByKind) {
  // Narrow floats accumulate in Float32 and narrow integers in RawInt32, while the 64-bit kinds at
  // the end are refused.
  EXPECT_EQ(ElementType(K::Bfloat16).accumulation_type().value(), ElementType(K::Float32));
  EXPECT_EQ(ElementType(K::Float8e5m2).accumulation_type().value(), ElementType(K::Float32));
  EXPECT_EQ(ElementType(K::Bool).accumulation_type().value(), ElementType(K::RawInt32));
  EXPECT_EQ(ElementType(K::RawInt9).accumulation_type().value(), ElementType(K::RawInt32));
  EXPECT_EQ(ElementType(K::Float64).accumulation_type().error().message(), "unsupported type: f64");
  EXPECT_EQ(ElementType(K::RawInt64).accumulation_type().error().message(), "unsupported type: raw_i64");
}

TEST(AccumulationType, QuantizedKindsCarryTheirScales) {
  // An 8-bit kind has 255 steps between its lowest and highest value, so the range -1 to 1 gives 2
  // / 255.
  const double scale = 2.0 / 255;
  // The accumulator keeps the input's scale, so its range is that scale times the int32 limits.
  EXPECT_EQ(per_tensor(K::Int8, -1, 1).accumulation_type().value(),
            ElementType(K::Int32, single(-2147483648.0 * scale, 2147483647.0 * scale)));
  // min equals max here, so the scale would be 0; 2^-52 takes its place.
  EXPECT_EQ(per_tensor(K::Int8, 5, 5).accumulation_type().value(),
            ElementType(K::Int32, single(-2147483648.0 * 0x1p-52, 2147483647.0 * 0x1p-52)));
  const ElementType per_axis(K::Uint8, QuantizationInfo{{{0, 255}, {0, 510}}, {AxisIndex{1}}});
  // The scales are 255 / 255 = 1 and 510 / 255 = 2, one per entry, and the axis is carried over.
  EXPECT_EQ(per_axis.accumulation_type().value(),
            ElementType(K::Int32, QuantizationInfo{{{-2147483648.0, 2147483647.0}, {-4294967296.0, 4294967294.0}},
                                                   {AxisIndex{1}}}));
  EXPECT_EQ(per_tensor(K::Uint8, 0, kInf).accumulation_type().error().message(), "abnormal scale: inf");
}

TEST(DerivedElementType, Int32WithScales) {
  EXPECT_EQ(ElementType::int32_with_scale(0.0).error().message(), "scale(0) should not be zero");
  // Negative zero counts as zero but keeps its sign in the message.
  EXPECT_EQ(ElementType::int32_with_scale(-0.0).error().message(), "scale(-0) should not be zero");
  EXPECT_EQ(ElementType::int32_with_scale(kInf).error().message(), "abnormal scale: inf");
  // A negative scale is accepted and turns the range around: -2^31 x -0.5 = 1073741824 becomes the
  // min, above the max.
  EXPECT_EQ(ElementType::int32_with_scale(-0.5).value(), ElementType(K::Int32, single(1073741824, -1073741823.5)));
  // One zero refuses the whole list, which the message prints in full.
  EXPECT_EQ(ElementType::int32_with_scales({0.5, 0.0}, AxisIndex{0}).error().message(),
            "scales([0.5, 0.0]) should not be zero");
  EXPECT_EQ(ElementType::int32_with_scales({0.5, std::nan("")}, AxisIndex{0}).error().message(), "abnormal scale: NaN");
  EXPECT_EQ(ElementType::int32_with_scales({1.0, 0.5}, AxisIndex{2}).value(),
            ElementType(K::Int32, QuantizationInfo{{{-2147483648.0, 2147483647.0}, {-1073741824.0, 1073741823.5}},
                                                   {AxisIndex{2}}}));
  // No scales means no ranges, yet the axis stays.
  EXPECT_EQ(ElementType::int32_with_scales({}, AxisIndex{1}).value(),
            ElementType(K::Int32, QuantizationInfo{{}, {AxisIndex{1}}}));
}

TEST(DerivedElementType, ZeroPointAndScaleConstructors) {
  // The range is (lowest - zero point) x scale to (highest - zero point) x scale: (-128 - 10) x
  // 0.5 = -69 and (127 - 10) x 0.5 = 58.5.
  EXPECT_EQ(ElementType::int8_with_zero_point_and_scale(10, 0.5).value(), ElementType(K::Int8, single(-69, 58.5)));
  EXPECT_EQ(ElementType::int4_with_zero_point_and_scale(0, 1).value(), ElementType(K::Int4, single(-8, 7)));
  EXPECT_EQ(ElementType::int4_decoded_with_zero_point_and_scale(-1, 2).value(),
            ElementType(K::Int4Decoded, single(-14, 16)));
  EXPECT_EQ(ElementType::double_int4_with_zero_point_and_scale(0, 1).value(),
            ElementType(K::DoubleInt4, single(-8, 7)));
  EXPECT_EQ(ElementType::int8_with_zero_point_and_scale(0, 0.0).error().message(), "scale(0) should not be zero");
  EXPECT_EQ(ElementType::int4_with_zero_point_and_scale(0, -kInf).error().message(), "abnormal scale: -inf");
}

TEST(DerivedElementType, Int8WithRange) {
  // The range is stretched to contain 0, so 2 to 5 becomes 0 to 5 and, below, -3 to -1 becomes -3
  // to 0.
  EXPECT_EQ(ElementType::int8_with_range(2, 5).value(), ElementType(K::Int8, single(0, 5)));
  EXPECT_EQ(ElementType::int8_with_range(-3, -1).value(), ElementType(K::Int8, single(-3, 0)));
  // A range of zero width gets 2^-52 as its max, which keeps the scale from being 0.
  EXPECT_EQ(ElementType::int8_with_range(0, 0).value(), ElementType(K::Int8, single(0, 0x1p-52)));
  EXPECT_EQ(ElementType::int8_with_range(-0.0, 0.0).value(), ElementType(K::Int8, single(-0.0, 0x1p-52)));
  EXPECT_EQ(ElementType::int8_with_range(5, 2).error().message(),
            "min_value(5) should be less than or equal to max_value(2)");
  // Numbers are printed without an exponent, so 1e308 appears as a 1 with 308 zeros. Both bounds
  // are finite, but their distance 2e308 overflows a double.
  const std::string big = "1" + std::string(308, '0');
  EXPECT_EQ(ElementType::int8_with_range(-1e308, 1e308).error().message(),
            "max(" + big + ")-min(-" + big + ") should be finite number");
  // NaN fails the less-or-equal test, so it gets the ordering message.
  EXPECT_EQ(ElementType::int8_with_range(std::nan(""), 1).error().message(),
            "min_value(NaN) should be less than or equal to max_value(1)");
}

TEST(DerivedElementType, RetypeCarriesTheRange) {
  ElementType from_float(K::Float32);
  from_float.retype(per_tensor(K::Int8, 0, 1));
  // Retyping takes the kind from the argument but not its range 0 to 1. A float has no bounds to
  // pass on, so the result is unbounded.
  EXPECT_EQ(from_float, ElementType(K::Int8, single(-kInf, kInf)));
  const QuantizationInfo per_axis{{{0, 1}, {0, 2}}, {AxisIndex{0}}};
  ElementType from_int8(K::Int8, per_axis);
  from_int8.retype(per_tensor(K::Uint8, -5, 5));
  // Existing ranges and their axis survive a change between quantized kinds.
  EXPECT_EQ(from_int8, ElementType(K::Uint8, per_axis));
  ElementType to_plain = per_tensor(K::Int8, -1, 1);
  to_plain.retype(ElementType(K::Float32));
  // A kind without quantization drops the range.
  EXPECT_EQ(to_plain, ElementType(K::Float32));
  ElementType from_raw(K::RawInt16);
  from_raw.retype(per_tensor(K::Int32, 0, 1));
  // A raw integer passes on the limits of its own kind, here those of 16 bits.
  EXPECT_EQ(from_raw, ElementType(K::Int32, single(-32768, 32767)));
}

}  // namespace
}  // namespace npu_ir_common
