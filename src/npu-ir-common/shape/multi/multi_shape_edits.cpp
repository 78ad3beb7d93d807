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

}  // namespace npu_ir_common
