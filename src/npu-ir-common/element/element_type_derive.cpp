// Element types built from another type or from numbers. A quantized kind whose codes run
// from qmin to qmax, with zero point z and scale s, gets the parameter
// {(qmin - z) x s, (qmax - z) x s}, the differences wrapping in 32 bits.
#include <fmt/format.h>

#include <cmath>
#include <string>

#include "base/arith.h"
#include "base/debug.h"
#include "base/float_text.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/quantization_rules.h"
#include "npu-ir-common/element/scalar_quantize.h"

namespace npu_ir_common {

namespace {

using TypeResult = base::Result<ElementType, base::Report>;

base::Report abnormal_scale(double scale) {
  return base::Report(fmt::format("abnormal scale: {}", base::float_display_text(scale)));
}

// Inverts the quantization to find the real values at both ends of the code range. Int8 with zero
// point 10 and scale 0.5 has differences -138 and 117, giving {-69, 58.5}. Zero point 0 leaves the
// Int32 limits as they are, and the callers here pass 0 for Int32.
QuantizationParameter code_range_parameter(ElementKind kind, int32_t zero_point, double scale) {
  const ElementKindInfo& info = kind_info(kind);
  const int32_t low = base::wrapping_sub(static_cast<int32_t>(info.code_min), zero_point);
  const int32_t high = base::wrapping_sub(static_cast<int32_t>(info.code_max), zero_point);
  return {static_cast<double>(low) * scale, static_cast<double>(high) * scale};
}

TypeResult with_zero_point_and_scale(ElementKind kind, int32_t zero_point, double scale) {
  // A zero scale would collapse both ends of the range to 0, losing the scale and the zero point.
  // NaN does not equal zero, so it passes this test and is caught by the finite check below.
  if (scale == 0.0) {
    return base::unexpected(base::Report(fmt::format("scale({}) should not be zero", base::float_display_text(scale))));
  }
  if (!std::isfinite(scale)) return base::unexpected(abnormal_scale(scale));
  return ElementType(kind, QuantizationInfo{{code_range_parameter(kind, zero_point, scale)}, {}});
}

}  // namespace

TypeResult ElementType::accumulation_type() const {
  // Float64 and RawInt64 have no accumulation kind and end here as an error.
  const std::optional<ElementKind> target = kind_info().accumulates_in;
  if (!target) return base::unexpected(base::Report(fmt::format("unsupported type: {}", *this)));
  // Only quantized kinds accumulate in Int32; the others reach Float32 or RawInt32, which the
  // one-argument constructor accepts.
  if (*target != ElementKind::Int32) return ElementType(*target);
  // Keeps the axes and adds one parameter per source scale in the same order, so each channel
  // keeps its own scale. Zero points are dropped: the accumulator is centred on 0.
  QuantizationInfo accumulation{{}, quantization_.axes};
  for (const double scale : scales()) {
    if (!is_normal_scale(scale)) return base::unexpected(abnormal_scale(scale));
    accumulation.quantization_parameters.push_back(code_range_parameter(ElementKind::Int32, 0, scale));
  }
  return ElementType(ElementKind::Int32, std::move(accumulation));
}

TypeResult ElementType::int32_with_scale(double scale) {
  return with_zero_point_and_scale(ElementKind::Int32, 0, scale);
}

TypeResult ElementType::int32_with_scales(std::vector<double> scales, AxisIndex axis) {
  // A full pass before anything is built, so a zero anywhere wins over a non-finite scale: {inf,
  // 0} reports the zero. An empty list passes both loops and gives an Int32 with the axis but no
  // parameters.
  for (const double scale : scales) {
    if (scale == 0.0) {
      return base::unexpected(base::Report(fmt::format("scales({:?}) should not be zero", base::dbg(scales))));
    }
  }
  QuantizationInfo quantization{{}, {axis}};
  quantization.quantization_parameters.reserve(scales.size());
  for (const double scale : scales) {
    if (!std::isfinite(scale)) return base::unexpected(abnormal_scale(scale));
    quantization.quantization_parameters.push_back(code_range_parameter(ElementKind::Int32, 0, scale));
  }
  return ElementType(ElementKind::Int32, std::move(quantization));
}

TypeResult ElementType::int8_with_zero_point_and_scale(int32_t zero_point, double scale) {
  return with_zero_point_and_scale(ElementKind::Int8, zero_point, scale);
}

TypeResult ElementType::int4_with_zero_point_and_scale(int32_t zero_point, double scale) {
  return with_zero_point_and_scale(ElementKind::Int4, zero_point, scale);
}

TypeResult ElementType::int4_decoded_with_zero_point_and_scale(int32_t zero_point, double scale) {
  return with_zero_point_and_scale(ElementKind::Int4Decoded, zero_point, scale);
}

TypeResult ElementType::double_int4_with_zero_point_and_scale(int32_t zero_point, double scale) {
  return with_zero_point_and_scale(ElementKind::DoubleInt4, zero_point, scale);
}

TypeResult ElementType::int8_with_range(double min, double max) {
  // Written as a negation so that NaN on either side is refused too; min > max would let it
  // through.
  if (!(min <= max)) {
    return base::unexpected(base::Report(fmt::format("min_value({}) should be less than or equal to max_value({})",
                                                     base::float_display_text(min), base::float_display_text(max))));
  }
  // Two finite ends can still be too far apart: -1e308 and 1e308 differ by more than a double
  // holds.
  if (!std::isfinite(max - min)) {
    return base::unexpected(base::Report(fmt::format("max({})-min({}) should be finite number",
                                                     base::float_display_text(max), base::float_display_text(min))));
  }
  // Widened to contain zero, deciding by sign bits (minus zero counts as negative).
  const double low = std::signbit(min) ? min : 0.0;
  // With the line above, (2, 6) becomes (0, 6), (-6, -2) becomes (-6, 0), and (-1, 3) stays. The
  // ends can then be equal only when both are zero, and the next line opens that empty range by
  // kDegenerateScale.
  double high = std::signbit(min) && std::signbit(max) ? 0.0 : max;
  if (low == high) high = low + kDegenerateScale;
  ElementType candidate(ElementKind::Int8, QuantizationInfo{{{low, high}}, {}});
  // The scale is checked on the finished candidate, so the test covers the widened range rather
  // than the one passed in.
  const std::vector<double> scales = candidate.scales();
  for (const double scale : scales) {
    if (!is_normal_scale(scale)) {
      return base::unexpected(base::Report(fmt::format("abnormal scales: {:?}", base::dbg(scales))));
    }
  }
  return candidate;
}

void ElementType::retype(const ElementType& target) {
  // Must be taken before the assignment, which overwrites the old kind and quantization. A
  // quantized source hands over all its parameters and axes; a plain one gives a single parameter,
  // so Bool becoming Int8 carries (0, 1). The target's own quantization is replaced, and a plain
  // target ignores what was carried.
  QuantizationInfo carried = is_quantized() ? quantization_ : QuantizationInfo{{value_range().value()}, {}};
  *this = target;
  if (is_quantized()) quantization_ = std::move(carried);
}

}  // namespace npu_ir_common
