// The stage after the tensor unit: the operator's optional vector-ops program over the 32-bit
// contraction result and the `vrfs` tensors (in that order; float `vrfs` widened to Float32
// first), then the conversion into the output's element type:
//   Float32            the f32 values as they are
//   Bfloat16           nearest even; f32 subnormals to signed zeros, NaN 0x7FC0, overflow to
//                      infinity
//   Float8e4m3/e5m2    the 8-bit encoders
//   RawInt8, Int8      the i32 values clamped to [-128, 127] (no requantization)
//   RawInt32, Int32    the i32 values as they are
// The output record keeps its shape and element type and takes the converted data.
//
// Errors: "unsupported types for vector ops (input: {}, output: {})" for any other output type,
// checked first, whether or not a program runs; "invalid vrf element types" for a `vrfs` tensor
// that is not Float32, RawInt32 or Int32 after the widening; the widening's and the program's
// errors; "Invalid type reference of `{}` to tensor of type `{}`" when the value is not of the
// output's family (i32 for the integer outputs, f32 for the float ones); the write's errors.
#pragma once

#include <optional>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> apply_contraction_vector_ops(
    npu_ir_common::TensorLike result, std::vector<npu_ir_common::TensorLike> vrfs, npu_ir_common::TensorLike output,
    const std::optional<npu_ir::VectorOps>& program);

}  // namespace npu_executor_common
