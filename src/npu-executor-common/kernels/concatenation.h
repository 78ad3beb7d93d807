// The concatenation kernel: input tensors joined in list order along one axis into a new tensor
// of a shape and element type the caller gives. One kernel serves Concatenation,
// LowLevelConcatenation and LowLevelJoin (and the primitive Concat through them).
//
// Byte path: when every input has the output's element type (quantization included), the
// output's sizes before the axis are all 1, every input is unpartitioned and dense in row-major
// order (a placed layout never is), and (packed 4-bit data) every input but the last holds an even count of values, the
// inputs' buffers are laid end to end into a fresh buffer; their shapes are not consulted. Inputs holding more bytes
// than the output are "failed to write whole buffer", fewer an error naming both byte counts (the rest of the output
// would hold no data).
//
// Typed path otherwise, by the first input's element type: every input is read as that type's
// host scalar (RawInt8/Int8, RawUint8/Uint8 and RawInt32/Int32 read alike as their stored
// integers; RawInt4 inputs through their unpacked values), the arrays are joined along the
// axis and written into the result in its layout. Uint8, Int8 and Int4Decoded first inputs
// join by value: each input dequantized with its own parameters, the result quantized with the
// output's. Errors: the typed views' "Invalid type reference of `{}` to tensor of type `{}`",
// "nothing to concatenate", an axis past the rank, ranks or sizes besides the axis that
// differ, and joined sizes other than the output's. Stops: "not implemented: concatenate for
// i4" (Int4), "not implemented: concatenate for double i4" (DoubleInt4), and RawInt5/RawInt9
// first inputs "internal error: entered unreachable code".
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/shape_fwd.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

// A new tensor of `shape` and `type` holding the joined inputs; the inputs are only read.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_concatenation(
    std::span<const npu_ir_common::TensorLike> inputs, npu_ir_common::Shape shape, npu_ir_common::ElementType type,
    uint8_t axis);

// The operator form: `output` looked up first, then the inputs in list order; the joined data.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_concatenation_op(
    std::span<const npu_ir_common::TensorIndex> inputs, npu_ir_common::TensorIndex output, uint8_t axis,
    const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
