// The element-wise results of vector-ops instructions. Each writer gives `output` (its shape and
// element type set, its data ignored) a fresh zero-filled buffer and stores one value per
// element, in the row-major order of the output's shape; the operand views are already aligned
// and broadcast to the output's sizes, so their k-th elements pair with the k-th result. The
// operation is chosen once per call, never per element; the f32 loops are the ALU's own
// (vector-ops-common) and vectorise.
//
//   fill_fixed_to_float       fixed_to_f32 of x with `integer_width` integer bits
//   fill_float_to_fixed       f32_to_fixed of x
//   fill_unary                eval_f32 of x
//   fill_float_with_constant  eval_f of (c, x) when constant_left, else of (x, c)
//   fill_int_with_constant    eval_i the same way
//   fill_float_pair           eval_f of (a, b): the float kinds of a word pair
//   fill_int_pair             eval_i of (a, b): every other kind of a word pair
//
// Errors: "Invalid type reference of `f32` to tensor of type `{}`" (or `i32`) for an output the
// writer's host type does not fit; "{} not supported for f32" (or i32) for a kind the
// evaluation refuses; "integer width {} is not below 32" for a conversion; an operand whose
// element count is not the output's; and the per-tensor quantization rule of the output, checked
// after the values are stored.
#pragma once

#include <cstdint>

#include "base/nd_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "vector-ops-common/alu_ops.h"

namespace npu_ir_common {
struct TensorLike;
}

namespace npu_executor_common {

using WriterResult = base::Result<void, base::Report>;

WriterResult fill_fixed_to_float(npu_ir_common::TensorLike& output, const base::NdView<int32_t>& x,
                                 uint32_t integer_width);
WriterResult fill_float_to_fixed(npu_ir_common::TensorLike& output, const base::NdView<float>& x,
                                 uint32_t integer_width);
WriterResult fill_unary(npu_ir_common::TensorLike& output, const base::NdView<float>& x,
                        vector_ops_common::AluUnaryOp op);
WriterResult fill_float_with_constant(npu_ir_common::TensorLike& output, const base::NdView<float>& x,
                                      vector_ops_common::AluBinaryOp op, float c, bool constant_left);
WriterResult fill_int_with_constant(npu_ir_common::TensorLike& output, const base::NdView<int32_t>& x,
                                    vector_ops_common::AluBinaryOp op, int32_t c, bool constant_left);
WriterResult fill_float_pair(npu_ir_common::TensorLike& output, const base::NdView<float>& a,
                             const base::NdView<float>& b, vector_ops_common::AluBinaryOp op);
WriterResult fill_int_pair(npu_ir_common::TensorLike& output, const base::NdView<int32_t>& a,
                           const base::NdView<int32_t>& b, vector_ops_common::AluBinaryOp op);

}  // namespace npu_executor_common
