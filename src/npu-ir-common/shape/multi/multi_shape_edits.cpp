// Edits of the classes of a multi-part shape.
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

base::Result<MultiShapeAxis, base::Report> MultiShape::take_in_slice_axis(std::size_t position) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(AxisClass::InSlice));
  if (position >= axes->size()) {
    base::panic(fmt::format("removal index (is {}) should be < len (is {})", position, axes->size()));
  }
  MultiShapeAxis taken = std::move((*axes)[position]);
  axes->erase(axes->begin() + static_cast<std::ptrdiff_t>(position));
  return taken;
}

base::Result<void, base::Report> MultiShape::remove_alias(AxisClass axis_class, std::string_view label) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  std::vector<std::size_t> positions;
  for (std::size_t position = 0; position < axes->size(); ++position) {
    MultiShapeAxis& axis = (*axes)[position];
    if (!axis.has_alias(label, true)) continue;
    axis.remove_alias(label);
    positions.push_back(position);
  }
  for (const std::size_t position : positions) VL_TRY(drain_axes_around(axis_class, position));
  return {};
}

}  // namespace npu_ir_common
