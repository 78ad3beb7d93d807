// Pad-value fills and region copies on a tensor's raw element bits. A region is a strided
// layout over the tensor's buffer window, counted in elements from the window's start and
// visited row-major. Packed 4-bit tensors (RawInt4, Int4) are worked on one value a byte and
// packed again; they come out as Int4.
//
// Before anything is written the region is checked against the window (an error names it) and
// the written buffer is made this tensor's own, so other holders of the memory keep their data.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/pad_value.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// The strided form of the shape (Shape::to_strided_shape: one axis per axis with its tag; the
// kinds it refuses stop there) with the strides and offset at which the tensor's typed views
// find the elements in the buffer. Regions of a tensor's own elements start from it: the two
// forms differ for buffer and projection shapes, whose chip, cluster and partitioning axes step
// by their power-of-two padded sizes in the buffer.
base::Result<StridedShape, base::Report> stored_layout(const Shape& shape);

// Every element the region addresses takes the pad value's bit pattern for the element type.
base::Result<void, base::Report> fill_with_pad_value(TensorLike& tensor, StridedShape region, const PadValue& pad);

// Element k of the source region goes to element k of the destination region, until the
// shorter of the two ends. "element types of source and destination should be same" (the
// quantization compared too) changes nothing.
base::Result<void, base::Report> copy_region_to(const TensorLike& source, StridedShape source_region,
                                                TensorLike& destination, StridedShape destination_region);

}  // namespace npu_ir_common
