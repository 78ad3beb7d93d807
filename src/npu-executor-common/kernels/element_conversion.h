// The conversion of a computed tensor into the elements of an output tensor of another element
// type. The vector-engine kernels compute in Float32 or in 32-bit integers (RawInt32, Int32)
// and hand their result here to get the output's buffer.
//
// From Float32: Float32 shares the input's buffer; Bfloat16, Float16, Float8e4m3 and
// Float8e5m2 are narrowed (nearest even; every NaN 0x7FC0, 0x7E00, 0x7F, 0x7E; f32 subnormals
// to bf16 signed zeros; E4M3 saturates at +-448, E5M2 overflows to infinity). From RawInt32 or
// Int32: RawInt32 and Int32 share the input's buffer; Bool is "not 0"; RawInt4, Int4, RawInt8,
// Int8 and RawInt16 keep the low 4, 8 or 16 bits as a signed value (4-bit values packed two a
// byte, the first in the low half). Quantization parameters are never applied. The elements
// are taken in the input's logical order and laid into the output's layout.
//
// Errors: "unsupported input element type: {}" for any other input, "unsupported output element
// type: {}" for any other output, and the views' and array writes' errors.
#pragma once

#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> convert_tensor_elements(npu_ir_common::TensorLike input,
                                                                            const npu_ir_common::TensorLike& output);

// The narrowings the cast unit shares with the conversion above: Float32 to the four narrower
// floats, RawInt32 to RawInt8 and RawInt16 (the input's kind must be exactly the row's). None
// for any other pair.
std::optional<base::Result<npu_ir_common::IrBuffer, base::Report>> cast_unit_narrowing(
    const npu_ir_common::TensorLike& input, const npu_ir_common::TensorLike& output);

}  // namespace npu_executor_common
