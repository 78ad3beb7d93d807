// The strided layout with which typed views lie over a buffer is the shape library's
// ShapeWithStride (strided_shape.h): the size of each axis and its stride, both counted in
// elements of the view's type; an empty stride list means row-major contiguous. Always used
// together with an element offset.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/nd_shape.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

// The array layout of `layout` from `element_offset` on: the stride list, or for an empty one
// row-major strides (all 0 when a size is 0). A stride list of another length than the shape
// is a broken invariant of the caller and stops with both lengths. Nothing when the offset or
// a stride that is followed (on an axis longer than 1) does not fit the signed 64-bit range.
std::optional<base::NdLayout> view_layout(const ShapeWithStride& layout, uint64_t element_offset);

}  // namespace npu_ir_common
