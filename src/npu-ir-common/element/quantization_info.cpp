/*
 * Prints quantization parameters and maps tensor elements to them. parameter_layout checks the
 * axes against a shape and works out strides into the flat parameter list; parameters_for_shape
 * then lays those strides over the list's own bytes. Both return bad input as an error report.
 */
#include "npu-ir-common/element/quantization_info.h"

#include <span>
#include <string>
#include <vector>

#include "base/debug.h"
#include "base/float_text.h"
#include "base/ndarray.h"

namespace npu_ir_common {

fmt::appender format_display(fmt::appender out, const QuantizationParameter& parameter) {
  return fmt::format_to(out, "(m:{}, M:{})", base::float_display_text(parameter.min),
                        base::float_display_text(parameter.max));
}

fmt::appender format_display(fmt::appender out, const QuantizationInfo& info) {
  out = fmt::format_to(out, "(axes: {:?}, <", base::dbg(info.axes));
  // front() on an empty vector is undefined, so an empty list prints "none x 0" instead.
  if (info.quantization_parameters.empty()) {
    out = fmt::format_to(out, "none");
  } else {
    out = format_display(out, info.quantization_parameters.front());
  }
  return fmt::format_to(out, " x {}>)", info.quantization_parameters.size());
}

base::Result<base::NdLayout, base::Report> QuantizationInfo::parameter_layout(base::SizeList shape,
                                                                              bool reduced) const {
  const std::span<const size_t> dims = shape.span();
  // Must precede the stride loop, which indexes strides, quantized and dims by these axis values
  // unchecked.
  for (const AxisIndex axis : axes) {
    if (axis.value >= dims.size()) {
      return base::unexpected(base::Report(
          fmt::format("invalid quantization axes({:?}) for shape({:?})", base::dbg(axes), base::dbg(dims))));
    }
  }
  base::NdLayout layout;
  layout.shape.assign(dims.begin(), dims.end());
  layout.strides.assign(dims.size(), 0);
  // Whether each axis is quantized: a quantized axis listed before one of size 0 has stride 0 too.
  std::vector<bool> quantized(dims.size(), false);
  size_t volume = 1;
  // Walks from the last listed axis, the fastest, to the first. For shape (2, 3, 4) and axes (0,
  // 2), axis 2 gets stride 1 and axis 0 stride 4, with volume 8; element (1, 2, 3) then reads
  // parameter 1*4 + 2*0 + 3 = 7. With no axes the volume stays 1 and every element reads parameter
  // 0.
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    layout.strides[axis->value] = static_cast<ptrdiff_t>(volume);
    quantized[axis->value] = true;
    volume *= dims[axis->value];
  }
  // A list as long as the volume passes, and so does a longer one, whose surplus entries no index
  // reaches.
  if (quantization_parameters.size() < volume) {
    return base::unexpected(base::Report(
        fmt::format("volume of quantization axes ({}) should be less than number of quantization parameters ({}),\n"
                    "            quantization axes: {:?},\n            shape : {:?},\n            ",
                    volume, quantization_parameters.size(), base::dbg(axes), base::dbg(dims))));
  }
  if (reduced) {
    for (size_t axis = 0; axis < dims.size(); ++axis) {
      // Strides stay as they are, since the only index left on such an axis is 0. The shape (2, 3,
      // 4) with axes (0, 2) becomes (2, 1, 4).
      if (!quantized[axis]) layout.shape[axis] = 1;
    }
  }
  return layout;
}

base::Result<base::NdView<QuantizationParameter>, base::Report> QuantizationInfo::parameters_for_shape(
    base::SizeList shape, bool reduced) const {
  base::NdLayout layout = VL_TRY(parameter_layout(shape, reduced));
  const std::span<const std::byte> bytes = std::as_bytes(std::span(quantization_parameters));
  // The view points into quantization_parameters, so it must not outlive this object or a
  // reallocation of that vector.
  auto view = base::NdView<QuantizationParameter>::over_bytes(bytes, std::move(layout));
  if (!view) {
    return base::unexpected(base::Report(
        fmt::format("quantization parameters for shape({:?}): {}", base::dbg(shape.span()), view.error())));
  }
  return std::move(*view);
}

}  // namespace npu_ir_common
