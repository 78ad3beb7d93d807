// The axes of a shape in flat order, as Shape::iter_axes hands them out: a cursor {shape,
// position, end} from axis 0 to Shape::ndim that gives its axes from the front or from the
// back until the two ends meet. Each axis reads as its position and its size
// (Shape::axis_size, with the stops of the kinds that cannot answer).
//
//   ShapeAxes axes = shape.iter_axes();
//   while (const std::optional<ShapeAxis> axis = axes.next()) ...        // outermost first
//   while (const std::optional<ShapeAxis> axis = axes.next_back()) ...   // innermost first
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "npu-ir-common/axis/axis_index.h"

namespace npu_ir_common {

class Shape;

struct ShapeAxis {
  AxisIndex position;
  uint64_t size = 0;
  friend bool operator==(const ShapeAxis&, const ShapeAxis&) = default;
};

class ShapeAxes {
 public:
  explicit ShapeAxes(const Shape& shape);

  // The axes not yet given.
  std::size_t remaining() const { return end_ - position_; }
  std::optional<ShapeAxis> next();
  std::optional<ShapeAxis> next_back();

 private:
  ShapeAxis axis_at(std::size_t position) const;

  const Shape* shape_;
  std::size_t position_ = 0;
  std::size_t end_;
};

}  // namespace npu_ir_common
