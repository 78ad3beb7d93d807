// A tensor's data as the real values it stands for, and back.
//
//   to_dequantized_array    f64 values by the tensor's logical coordinates: floats widened, Bool
//                           0 or 1, RawInt32 and RawInt64 their integer value, the quantized
//                           kinds (q - zero point) x scale with each element's own parameter
//   to_accumulation_array   q - zero point as i32 (Bool 0 or 1)
//   from_dequantized_array  the values stored as the element type, quantized per tensor or per
//                           axis; the tensor takes the array's extents and a fresh buffer
//
// Kinds without a conversion in a direction are broken invariants of the caller and stop: on
// reading DoubleInt4 "not implemented" and the raw kinds other than RawInt32 and RawInt64
// "internal error: entered unreachable code"; on storing every raw kind. Packed Int4 is read
// through its unpacked values and stored packed. The quantization rules stop with their own
// messages (an infinite zero point, an Int32 range without 0, an abnormal scale).
#pragma once

#include <cstdint>

#include "base/nd_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/shape_with_stride.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

base::Result<base::NdArray<double>, base::Report> to_dequantized_array(const TensorLike& tensor);

base::Result<base::NdArray<int32_t>, base::Report> to_accumulation_array(const TensorLike& tensor);

// Under per-axis quantization the array must have the tensor's axis sizes (a stop otherwise).
// A DoubleInt4 tensor is refused by the typed view of its values and left unchanged.
base::Result<void, base::Report> from_dequantized_array(TensorLike& tensor, const base::NdView<double>& values);

// The element slots the layout addresses: the product of the sizes for an empty stride list,
// 0 with an empty axis, else 1 + sum((size - 1) x stride). Lists of different lengths stop.
uint64_t strided_span(const ShapeWithStride& layout);

}  // namespace npu_ir_common
