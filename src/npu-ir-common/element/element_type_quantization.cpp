/*
 * Answers scale, zero-point and value-range queries for an element type from its kind and its
 * quantization parameters. An unquantized type answers with the identity mapping, scale 1 and zero
 * point 0, without looking at the parameters. The singular accessors require exactly one parameter
 * and panic otherwise, while the plural ones convert the whole list in order.
 * checked_zero_point_and_scale reaches the same rules through value_range and hands failures back
 * as reports.
 */
#include <fmt/format.h>

#include <limits>
#include <string>

#include "base/panic.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/quantization_rules.h"

namespace npu_ir_common {

namespace {

// The single parameter of a per-tensor quantized kind; another count is a broken invariant.
const QuantizationParameter& single_parameter(const QuantizationInfo& info) {
  const std::size_t count = info.quantization_parameters.size();
  if (count != 1) base::panic_assert_eq_failed(std::to_string(count), "1");
  return info.quantization_parameters.front();
}

}  // namespace

double ElementType::scale() const {
  if (!is_quantized()) return 1.0;
  return parameter_scale(kind_, single_parameter(quantization_));
}

std::vector<double> ElementType::scales() const {
  if (!is_quantized()) return {1.0};
  std::vector<double> scales;
  scales.reserve(quantization_.quantization_parameters.size());
  for (const QuantizationParameter& parameter : quantization_.quantization_parameters) {
    scales.push_back(parameter_scale(kind_, parameter));
  }
  return scales;
}

int32_t ElementType::zero_point() const {
  if (!is_quantized()) return 0;
  return parameter_zero_point(kind_, single_parameter(quantization_));
}

// One entry per parameter, in list order, so an index here matches the same index in scales(). A
// single parameter without a zero point panics and no partial list is returned.
std::vector<int32_t> ElementType::zero_points() const {
  if (!is_quantized()) return {0};
  std::vector<int32_t> zero_points;
  zero_points.reserve(quantization_.quantization_parameters.size());
  for (const QuantizationParameter& parameter : quantization_.quantization_parameters) {
    zero_points.push_back(parameter_zero_point(kind_, parameter));
  }
  return zero_points;
}

std::pair<int32_t, double> ElementType::zero_point_and_scale() const {
  const double computed_scale = scale();
  return {zero_point(), computed_scale};
}

base::Result<std::pair<int32_t, double>, base::Report> ElementType::checked_zero_point_and_scale() const {
  if (!is_quantized()) return std::pair<int32_t, double>{0, 1.0};
  // For a quantized type value_range() yields its only parameter, or an error when the count is
  // not 1, so it doubles as the count check.
  const QuantizationParameter parameter = VL_TRY(value_range());
  const int32_t zero_point = VL_TRY(checked_parameter_zero_point(kind_, parameter));
  // The zero point has succeeded by now, so equal bounds can only both be 0 here: (0, 0) gives
  // zero point 0 and scale 2^-52.
  return std::pair<int32_t, double>{zero_point, parameter_scale(kind_, parameter)};
}

base::Result<QuantizationParameter, base::Report> ElementType::value_range() const {
  if (is_quantized()) {
    const std::size_t count = quantization_.quantization_parameters.size();
    if (count != 1) {
      return base::unexpected(base::Report(fmt::format("length of quantization parameter ({}) should match 1", count)));
    }
    return quantization_.quantization_parameters.front();
  }
  return visit_element_type(kind_, [&]<class T>(std::type_identity<T>) -> QuantizationParameter {
    if constexpr (FloatHostScalar<T>) {
      constexpr double kInfinity = std::numeric_limits<double>::infinity();
      return {-kInfinity, kInfinity};
    } else if constexpr (std::is_same_v<T, bool>) {
      return {0.0, 1.0};
    } else {
      // integer_value_range panics for kinds outside RawInt4 to RawInt64, so a new unquantized
      // kind whose host type is neither float nor bool must lie in that span.
      return integer_value_range(kind_);
    }
  });
}

}  // namespace npu_ir_common
