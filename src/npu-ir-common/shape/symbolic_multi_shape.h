// The multi-part form of a shape with its symbolic sizes kept, for the vector-ops reductions.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

class Shape;

// The labeled, unlabeled and tagged kinds (and their dynamic twins) as one InSlice class of
// their tagged axes; a strided shape as one InSlice class of its axes ("the strided shape {}
// has an axis without a label or of tag stride 0" otherwise); a multi-part shape copied; the
// placed kinds through their buffer shape. Every other kind fails as Shape::to_buffer_shape
// does.
base::Result<MultiShape, base::Report> to_symbolic_multi_shape(const Shape& shape);

}  // namespace npu_ir_common
