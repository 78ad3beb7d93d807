// The padding of a shape's innermost packed axes: whether an axis is padded, and the removal of
// a padding-only axis. Kept beside multi_shape_axis.h rather than in it, since nearly every unit
// of the tree includes that header.
#pragma once

#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/multi/multi_shape_axis.h"

namespace npu_ir_common {

struct MultiShape;

// A Pack whose own sub-shape has padding before or after its axes (lpad or rpad not 0).
bool has_padding(const MultiShapeAxis& axis);

// The fully packed InSlice axis equal to `axis` (the innermost such axis of the class) loses its
// innermost packed axis: from that axis down through the last axis of each sub-shape to a pack
// that holds no axis, which leaves the list holding it (the class's own list when `axis` itself
// holds none). Gives the removed axis; none when the class has no fully packed axis equal to
// `axis`. A shape without an InSlice class is the class_axes error, the shape unchanged.
base::Result<std::optional<MultiShapeAxis>, base::Report> remove_innermost_packed_axis(MultiShape& shape,
                                                                                       const MultiShapeAxis& axis);

}  // namespace npu_ir_common
