#include "npu-ir-common/shape/multi/multi_shape_padding.h"

#include <utility>
#include <vector>

#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

bool has_padding(const MultiShapeAxis& axis) {
  const SubShape* sub = axis.if_sub_shape();
  return sub != nullptr && (sub->lpad != 0 || sub->rpad != 0);
}

base::Result<std::optional<MultiShapeAxis>, base::Report> remove_innermost_packed_axis(MultiShape& shape,
                                                                                       const MultiShapeAxis& axis) {
  std::vector<MultiShapeAxis>& axes = *VL_TRY(shape.class_axes_mut(AxisClass::InSlice));
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    if (*it != axis || !it->is_fully_packed()) continue;
    std::vector<MultiShapeAxis>* holder = &axes;
    auto position = std::prev(it.base());
    // Every axis inside a fully packed axis is a pack: descend until one holds no axis.
    while (!position->if_sub_shape()->axes.empty()) {
      holder = &position->if_sub_shape()->axes;
      position = std::prev(holder->end());
    }
    MultiShapeAxis removed = std::move(*position);
    holder->erase(position);
    return std::optional<MultiShapeAxis>(std::move(removed));
  }
  return std::optional<MultiShapeAxis>();
}

}  // namespace npu_ir_common
