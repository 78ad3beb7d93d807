#include <iterator>
#include <utility>
#include <vector>

#include "npu-ir-common/shape/multi/axis_alias.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_label_packing.h"

namespace npu_ir_common {

base::Result<void, base::Report> unpack_label(MultiShape& shape, AxisClass axis_class, std::string_view label) {
  std::vector<MultiShapeAxis>& axes = *VL_TRY(shape.class_axes_mut(axis_class));
  std::vector<MultiShapeAxis> result;
  result.reserve(axes.size());
  for (MultiShapeAxis& axis : axes) {
    if (!axis.has_alias(label, false)) {
      result.push_back(std::move(axis));
      continue;
    }
    remove_aliases_labelled(axis.aliases(), label);
    std::vector<MultiShapeAxis> parts = std::move(axis).unpack();
    result.insert(result.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  }
  axes = std::move(result);
  return {};
}

}  // namespace npu_ir_common
