#include "npu-ir-common/shape/shape_axes.h"

#include <cstdint>
#include <string>

#include "base/panic.h"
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
  // An axis number is one byte: the axis at position 256 would be read as axis 0.
  if (!is_axis_number(position)) {
    base::panic("the axis at position " + std::to_string(position) + " of a shape has no one-byte axis number");
  }
  const AxisIndex index{static_cast<uint8_t>(position)};
  return {index, shape_->axis_size(index)};
}

ShapeAxes Shape::iter_axes() const { return ShapeAxes(*this); }

}  // namespace npu_ir_common
