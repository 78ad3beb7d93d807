// The value of one vector-ops expression over the values defined so far. Every element is one
// 32-bit word, read as f32 or i32 as the operator demands; element types only label the words.
//
//   Identity, MockCast  the operand itself (a record copy sharing the buffer), a constant as a
//                       Float32 or RawInt32 tensor without axes; MockCast keeps the bits
//   Unary               the operand's f32 values through the ALU's unary operation (Float32)
//   Conversion          FpToFxp of f32 values gives RawInt32, FxpToFp of i32 values Float32
//   Binary              a constant on either side combines with every element (the tensor's
//                       words relabelled to the constant's reading); two tensors broadcast into
//                       their common shape, their views aligned by axis tags first; the result
//                       carries the operator's type (Float32 for the float and the f-bit kinds,
//                       else RawInt32)
//   Reduce              the local reduction over axes given by position or by label, each
//                       reduced axis kept with size 1, the operand's element type kept
//   Branch              both arms evaluated on private copies of the values, then each element
//                       taken from the true or the false value by the condition's mask
//
// Errors: the typed views' ("Invalid type reference of `f32` to tensor of type `{}`", ...), the
// writers' and the shape rules' (broadcast_shape, reduce_shape, align_operand); "unexpected {}
// operands - {} {}" for a Binary of two constants; "only f32 or i32 inputs are supported
// (current: {})" for a Reduce of another type; "undefined axis to reduce" for a position past
// the axes; "the operand {} has no value" for an operand nothing defined.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/tensor_kernel/vector_ops/value_map.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> calculate_expression(const npu_ir::VectorExpr& expr,
                                                                           const ValueMap& values);

}  // namespace npu_executor_common
