#include "npu-ir-common/shape/shape_axes.h"

#include "npu-ir-common/shape/shape.h"

namespace npu_ir_common {

ShapeAxes::ShapeAxes(const Shape& shape) : shape_(&shape), end_(shape.ndim()) {}

std::optional<ShapeAxis> ShapeAxes::next() {
  if (position_ == end_) return std::nullopt;
  return axis_at(position_++);
}

std::optional<ShapeAxis> ShapeAxes::next_back() {
  if (position_ == end_) return std::nullopt;
  return axis_at(--end_);
}

ShapeAxis ShapeAxes::axis_at(std::size_t position) const {
  const AxisIndex index{static_cast<uint8_t>(position)};
  return {index, shape_->axis_size(index)};
}

ShapeAxes Shape::iter_axes() const { return ShapeAxes(*this); }

}  // namespace npu_ir_common
