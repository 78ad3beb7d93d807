// LowLevelTypecast: the conversions of the chip's cast unit between the vector engine's working
// types (Float32, RawInt32) and the narrower storage types, chosen by the output's element type
// first and the input's second.
//
// Equal element types (the quantization compared too) share the input's buffer, and so does an
// Int32 of zero point 0 into RawInt32 (its values are their evaluation values). A Float32 or
// RawInt32 output takes the input widened to its working type, the whole buffer in buffer
// order: the float kinds (Bfloat16 zeros and subnormals to signed zeros, every NaN 0x7FC00000;
// Float16; the 8-bit floats) into Float32, the integer kinds (Bool, RawUint8 zero-extended;
// RawInt4 two values a byte, the low half first; RawInt8, RawInt16 sign-extended; a per-tensor
// Int8 less its zero point) into RawInt32. A Float32 input narrows to Bfloat16 (nearest even,
// subnormals to signed zeros, overflow to infinity, NaN 0x7FC0), Float16, Float8e4m3 or
// Float8e5m2; a RawInt32 input keeps the low 8 or 16 bits for RawInt8 or RawInt16. The narrowed
// elements are taken in the input's logical order and laid into the output's layout.
//
// Errors: "no tensor exists for {}", "unsupported conversion: {} to {}" (input type, then output
// type) for every other pair, among them a float input to RawInt32 and an integer input to
// Float32; "not yet implemented: LowLevelTypecast: {} to {}" for every other Int32 output or
// input; an Int8 input with other than one quantization parameter; the typed views' errors.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_typecast(
    const npu_ir::op::LowLevelTypecast& typecast, const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
