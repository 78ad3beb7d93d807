// Bringing a tensor's values into a clipping range (min, max), given in real values, and storing
// them as the output's element type. Int8 and RawInt8 (RawInt8 at zero point 0, scale 1) go by
// the fixed-point rescaling of the quantized kernels: x - input zero point, times the Q31 form
// of input scale / output scale, plus the output zero point, held within the quantized bounds.
// Every other pair of types goes through the real values: each clamped to [min, max], a NaN
// kept, then stored as the output's type.
//
// Equal scales leave the offsets unscaled, so that the whole i32 range survives a requantization
// to the same type. The boundless range (-inf, +inf) clips nothing beyond the output type's own range. A range
// with min above max, or a NaN bound, is the error "assertion failed: min <= max" (a stop in
// requantize_array, whose callers check it), and so is an Int8 zero point that the
// quantization cannot give (its message).
#pragma once

#include <cstdint>

#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

// The output's new buffer; `output` gives the type (it may be `input` itself).
base::Result<npu_ir_common::IrBuffer, base::Report> requantize(const npu_ir_common::TensorLike& input,
                                                               const npu_ir_common::TensorLike& output, double min,
                                                               double max);

// The fixed-point rule on stored values (i8 or i32) read at `from`, stored at `to`, row-major.
// For i32 the zero-point subtraction and addition wrap.
template <class T>
npu_ir_common::IrBuffer requantize_array(base::NdView<T> values, const npu_ir_common::ElementType& from,
                                         const npu_ir_common::ElementType& to, double min, double max);

extern template npu_ir_common::IrBuffer requantize_array(base::NdView<int8_t>, const npu_ir_common::ElementType&,
                                                         const npu_ir_common::ElementType&, double, double);
extern template npu_ir_common::IrBuffer requantize_array(base::NdView<int32_t>, const npu_ir_common::ElementType&,
                                                         const npu_ir_common::ElementType&, double, double);

}  // namespace npu_executor_common
