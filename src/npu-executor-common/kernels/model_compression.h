// The ModelCompression kernel: one tensor converted into another element type.
//   TypeEmulationCastIn   a RawInt8 input emulating Float8e4m3: its bytes read as E4M3 codes
//                         and cast to the output's type; a DoubleInt4 input emulating RawInt4:
//                         each byte of its buffer as a signed 8-bit value in a Float64 output
//                         ("output tensor of type emulation in should be float64" for another);
//                         otherwise the Cast kernel from the input to the output.
//   TypeEmulationCastOut  the Cast kernel.
//   FpToFxp               Float32 to i32, nearest with halves away from zero, saturated, NaN
//                         the extreme of its sign (primitive_kernels.h).
//   Fp32ToFp8e4           Float32 to E4M3 codes, nearest even, saturated at +-448, NaN 0x7F,
//                         row-major; the output must have the input's rank.
// The type emulations take exactly one input ("could not convert slice to array"); the other
// kinds read the first and need one. Errors: "no tensor exists for {}", the cast's and the
// typed views' errors. The tensor map is only read.
#pragma once

#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/vector_program/parameter_records.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_model_compression(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    npu_ir_common::TensorIndex output, const npu_ir::ModelCompressionOperator& compression);

}  // namespace npu_executor_common
