// The Cast kernel: every element of an input tensor converted to the element type of an output
// tensor, the converted elements becoming the output's new buffer.
//
// Conversions are defined per pair of element kinds (cast.cpp holds the one table of them);
// RawInt8/Int8, RawInt32/Int32 and RawInt4/Int4 convert alike, and the quantized kinds take
// part only with the identity quantization (one parameter giving scale 1 and zero point 0), as
// their stored integers. Equal element types share the input's buffer, with no copy and no
// look at the shapes. Otherwise the elements are paired in row-major order of each tensor's
// own shape; the two shapes may differ, their element counts may not.
//
// Errors: "no tensor exists for {}", "index out of bounds: the len is {} but the index is {}",
// "cast for quantized input tensor type {} is not implemented" (then the same for the output;
// a quantized type with other than one parameter is among them), and the typed-view errors of
// either tensor. Stops: "not yet implemented: Cast: {} -> {}" for a pair without a conversion,
// and the lock-step text for element counts that differ.
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

// The operator's input converted to its output's element type; the map is not changed.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_cast(const npu_ir::op::Cast& cast,
                                                                   const npu_ir_common::TensorLikeMap& tensors);

// The same on a list of tensors: `input` and `output` are positions in it.
base::Result<npu_ir_common::IrBuffer, base::Report> cast_tensor(std::span<const npu_ir_common::TensorLike> tensors,
                                                                uint64_t input, uint64_t output);

// The common body: `input` converted to the element type and shape of `output`.
base::Result<npu_ir_common::IrBuffer, base::Report> cast_into(const npu_ir_common::TensorLike& input,
                                                              const npu_ir_common::TensorLike& output);

}  // namespace npu_executor_common
