/*
 * Tests how a real range (min, max) turns into the scale and zero point of an integer type, and
 * how a list of such ranges is spread over a tensor shape. The scale is the width of the range
 * divided by the number of steps of the type, and the zero point is the code that real 0 maps to.
 * Single-value queries need exactly one parameter, while the list queries take as many as there
 * are. Bad ranges stop the program, whereas layout errors come back as values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/ndarray.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/quantization_rules.h"
#include "npu-ir-common/tests/tensor_test_support.h"

namespace npu_ir_common {
namespace {

using base::testing::panic_message;
using K = ElementKind;
using tensor_test::per_tensor;

// One range with its expected results. The field order matters, since the table fills it by
// position and the loop unpacks it the same way.
struct ParameterCase {
  ElementKind kind;
  double min;
  double max;
  double scale;
  int32_t zero_point;
};

// Int4 over 0..15 has 15 steps, so the scale is 1 and real 0 falls on the lowest code, -8. For
// -1..1 in Uint8 the zero point works out at 127.5 and becomes 128. The range 0..0 gets a tiny
// nonzero scale of 2^-52, and a NaN bound gives a NaN scale but still a zero point of -128.
TEST(QuantizationRules, ScaleAndZeroPointOfOneParameter) {
  const double nan = std::nan("");
  // clang-format off
  const ParameterCase cases[] = {
      {K::Int8, -1.0, 1.0, 2.0 / 255, 0},
      {K::Uint8, -1.0, 1.0, 2.0 / 255, 128},
      {K::Uint8, 0.0, 255.0, 1.0, 0},
      {K::Int32, -1.0, 1.0, 2.0 / 4294967295.0, 0},
      {K::Int4, -8.0, 7.0, 1.0, 0},
      {K::Int4, 0.0, 15.0, 1.0, -8},
      {K::Int8, 0.0, 0.0, 0x1p-52, 0},
      {K::Int8, nan, 1.0, nan, -128},
  };
  // clang-format on
  for (const auto& [kind, min, max, scale, zero_point] : cases) {
    const ElementType type = per_tensor(kind, min, max);
    // NaN is unequal to itself, so it needs its own check.
    if (std::isnan(scale)) {
      EXPECT_TRUE(std::isnan(type.scale()));
    } else {
      EXPECT_EQ(type.scale(), scale) << to_string(type);
    }
    EXPECT_EQ(type.zero_point(), zero_point) << to_string(type);
    EXPECT_EQ(type.zero_point_and_scale().first, zero_point);
  }
  // A type without quantization behaves as the identity: zero point 0 and scale 1.
  EXPECT_EQ(ElementType(K::Float16).zero_point_and_scale(), (std::pair<int32_t, double>{0, 1.0}));
}

TEST(QuantizationRules, ZeroPointFailuresStop) {
  // A range of zero width away from 0 cannot represent real 0, unlike 0..0, which is accepted.
  EXPECT_EQ(panic_message([] { (void)per_tensor(K::Int8, 2.0, 2.0).zero_point(); }),
            "zero point is infinite when max == min != 0");
  // The scale is 1 / (2^32 - 1), which puts the zero point near -6.4 x 10^9, below the 32-bit
  // minimum.
  EXPECT_EQ(panic_message([] { (void)per_tensor(K::Int32, 1.0, 2.0).zero_point(); }),
            "zero point of (m:1, M:2) overflows for i32 type");
  EXPECT_EQ(panic_message([] { (void)per_tensor(K::Int32, 1.0, 1.0).zero_point(); }),
            "zero point is infinite when max == min != 0");
  // Two parameters leave the single scale ambiguous, so the count is asserted to be 1.
  EXPECT_EQ(panic_message([] { (void)ElementType(K::Int8, QuantizationInfo{{{0, 1}, {0, 2}}, {}}).scale(); }),
            "assertion `left == right` failed\n  left: 2\n right: 1");
}

TEST(QuantizationRules, ListQueriesTakeEveryParameter) {
  const ElementType per_axis(K::Uint8, QuantizationInfo{{{0.0, 255.0}, {-1.0, 1.0}}, {AxisIndex{0}}});
  EXPECT_EQ(per_axis.scales(), (std::vector<double>{1.0, 2.0 / 255}));
  EXPECT_EQ(per_axis.zero_points(), (std::vector<int32_t>{0, 128}));
  // No parameters means an empty list for a quantized type, but a type without quantization still
  // yields one identity entry.
  EXPECT_EQ(ElementType(K::Int8, QuantizationInfo{}).scales(), std::vector<double>{});
  EXPECT_EQ(ElementType(K::Bool).scales(), std::vector<double>{1.0});
  EXPECT_EQ(ElementType(K::Bool).zero_points(), std::vector<int32_t>{0});
}

TEST(QuantizationRules, ValueRanges) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(ElementType(K::Float8e4m3).value_range().value(), (QuantizationParameter{-kInf, kInf}));
  EXPECT_EQ(ElementType(K::Bool).value_range().value(), (QuantizationParameter{0, 1}));
  EXPECT_EQ(ElementType(K::RawUint8).value_range().value(), (QuantizationParameter{0, 255}));
  EXPECT_EQ(ElementType(K::RawInt9).value_range().value(), (QuantizationParameter{-256, 255}));
  EXPECT_EQ(ElementType(K::RawInt5).value_range().value(), (QuantizationParameter{-16, 15}));
  // The upper bound is 2^63 and not 2^63 - 1, because a double cannot hold the latter. The 32-bit
  // bounds below are exact.
  EXPECT_EQ(ElementType(K::RawInt64).value_range().value(), (QuantizationParameter{-0x1p63, 0x1p63}));
  EXPECT_EQ(integer_value_range(K::RawInt32), (QuantizationParameter{-2147483648.0, 2147483647.0}));
  // A quantized type reports its own real range, not the -128..127 of its storage.
  EXPECT_EQ(per_tensor(K::Int8, -3, 5).value_range().value(), (QuantizationParameter{-3, 5}));
  EXPECT_EQ(ElementType(K::Int8, QuantizationInfo{{{0, 1}, {0, 2}}, {AxisIndex{0}}}).value_range().error().message(),
            "length of quantization parameter (2) should match 1");
}

TEST(QuantizationRules, Int4ZeroPoints) {
  const QuantizationParameter parameters[] = {{-1, 1}, {0, 15}, {0, 0}};
  EXPECT_EQ(int4_zero_points(parameters), (std::vector<int32_t>{0, -8, 0}));
  const QuantizationParameter degenerate[] = {{-1, 1}, {2, 2}};
  // One unusable range stops the whole list, although the range before it is fine.
  EXPECT_EQ(panic_message([&] { (void)int4_zero_points(degenerate); }), "zero point is infinite when max == min != 0");
}

TEST(QuantizationInfo, PrintedForms) {
  EXPECT_EQ(fmt::format("{}", QuantizationParameter{0, 255}), "(m:0, M:255)");
  EXPECT_EQ(fmt::format("{}", QuantizationParameter{-1, 1.5}), "(m:-1, M:1.5)");
  EXPECT_EQ(fmt::format("{}", QuantizationInfo{{{-1, 1}}, {}}), "(axes: [], <(m:-1, M:1) x 1>)");
  // The debug form marks whole numbers as floating point (-1.0), while the plain form above prints
  // -1.
  EXPECT_EQ(fmt::format("{:?}", QuantizationParameter{-1, 1e-5}), "QuantizationParameter { min: -1.0, max: 1e-5 }");
}

TEST(QuantizationInfo, ParametersLaidOverAShape) {
  // The maxima 1, 2 and 3 act as labels that show which parameter an element received.
  const QuantizationInfo by_column{{{0, 1}, {0, 2}, {0, 3}}, {AxisIndex{1}}};
  const auto view = by_column.parameters_for_shape({2, 3}, false).value();
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(view.get({i, j}).max, static_cast<double>(j + 1));
  }
  // The flag asks for a shape that keeps the quantized axes and shrinks the others to 1, so it can
  // broadcast over the tensor.
  const auto reduced = by_column.parameters_for_shape({2, 3}, true).value();
  EXPECT_EQ(std::vector<size_t>(reduced.shape().begin(), reduced.shape().end()), (std::vector<size_t>{1, 3}));
  // Reduced, only the axes not quantized become 1: also a quantized axis whose stride is 0
  // because an axis listed after it has size 0.
  const QuantizationInfo both{{}, {AxisIndex{0}, AxisIndex{2}}};
  // No parameters are supplied and none are needed, since the quantized axes have a volume of 2 x
  // 0 = 0.
  const auto empty = both.parameters_for_shape({2, 3, 0}, true).value();
  EXPECT_EQ(std::vector<size_t>(empty.shape().begin(), empty.shape().end()), (std::vector<size_t>{2, 1, 0}));

  // The last listed axis varies fastest: element (i, j) uses parameter j x 2 + i.
  QuantizationInfo transposed{{}, {AxisIndex{1}, AxisIndex{0}}};
  // Each maximum equals its own index in the list, so element (1, 2) must read 2 x 2 + 1 = 5.
  for (int k = 0; k < 6; ++k) transposed.quantization_parameters.push_back({0, static_cast<double>(k)});
  const auto grid = transposed.parameters_for_shape({2, 3}, false).value();
  for (size_t i = 0; i < 2; ++i) {
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(grid.get({i, j}).max, static_cast<double>(j * 2 + i));
  }
}

TEST(QuantizationInfo, ParameterLayoutErrors) {
  const QuantizationInfo beyond_rank{{{0, 1}}, {AxisIndex{2}}};
  // A shape of rank 2 has axes 0 and 1, so axis 2 is refused before any parameter is laid out.
  EXPECT_EQ(beyond_rank.parameters_for_shape({2, 3}, false).error().message(),
            "invalid quantization axes([AxisIndex(2)]) for shape([2, 3])");
  const QuantizationInfo too_few{{{0, 1}, {0, 2}}, {AxisIndex{1}}};
  // Axis 1 has size 3 and two parameters cannot cover it; three would be enough, as by_column
  // shows above. The line breaks and indentation are part of the compared text.
  EXPECT_EQ(too_few.parameters_for_shape({2, 3}, false).error().message(),
            "volume of quantization axes (3) should be less than number of quantization parameters (2),\n"
            "            quantization axes: [AxisIndex(1)],\n"
            "            shape : [2, 3],\n"
            "            ");
  // Parameters beyond the volume are accepted and never read.
  const QuantizationInfo extra{{{0, 1}, {0, 2}, {0, 3}, {0, 4}}, {AxisIndex{1}}};
  EXPECT_TRUE(extra.parameters_for_shape({2, 3}, false).has_value());
}

}  // namespace
}  // namespace npu_ir_common
