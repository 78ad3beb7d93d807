// The quantization of a quantized element type: one or more (min, max) parameters, per tensor
// (no axes, exactly one parameter) or per axis (parameters laid out row-major over the listed
// axes, the last listed axis fastest).
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <vector>

#include "base/nd_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_index.h"

namespace npu_ir_common {

// The real values that the smallest and the largest stored integer stand for.
struct QuantizationParameter {
  double min = 0.0;
  double max = 0.0;

  friend bool operator==(const QuantizationParameter&, const QuantizationParameter&) = default;
  // "(m:-1, M:1.5)".
  friend fmt::appender format_display(fmt::appender out, const QuantizationParameter& parameter);
};
VL_RECORD(QuantizationParameter, "QuantizationParameter", min, max)

struct QuantizationInfo {
  std::vector<QuantizationParameter> quantization_parameters;
  std::vector<AxisIndex> axes;

  friend bool operator==(const QuantizationInfo&, const QuantizationInfo&) = default;
  // "(axes: [AxisIndex(0)], <(m:-1, M:1) x 4>)": only the first parameter is shown.
  friend fmt::appender format_display(fmt::appender out, const QuantizationInfo& info);

  // Where each element of a tensor of `shape` finds its parameter: a layout over the
  // parameter list with stride 0 along the axes that are not quantized. With `reduced` those
  // axes have length 1 instead, giving the shape of the parameter grid.
  base::Result<base::NdLayout, base::Report> parameter_layout(base::SizeList shape, bool reduced) const;

  // The parameter list viewed through `parameter_layout`; it borrows this info.
  base::Result<base::NdView<QuantizationParameter>, base::Report> parameters_for_shape(base::SizeList shape,
                                                                                       bool reduced) const;
};
VL_RECORD(QuantizationInfo, "QuantizationInfo", quantization_parameters, axes)

}  // namespace npu_ir_common
