// The semantics of the vector engine's ALU, bit for bit. Float kinds work on binary32 values
// between an input and an output flush (subnormals become signed zeros, every NaN the quiet
// NaN 0x7FC00000); integer kinds on 32-bit two's complement, wrapping unless they saturate;
// bit kinds on raw words. A kind handed to the wrong evaluator is an error.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "vector-ops-common/alu_ops.h"

namespace vector_ops_common {

template <class T>
using AluResult = base::Result<T, base::Report>;

// The binary float kinds (AddF to AbsMaxF); a the first operand, b the second.
AluResult<float> eval_f(AluBinaryOp op, float a, float b);
// The integer and bit kinds.
AluResult<int32_t> eval_i(AluBinaryOp op, int32_t a, int32_t b);
// eval_i over whole arrays, the kind dispatched once: out[i] = op(a[i], b[i]), or with a
// constant operand on the side constant_left says.
AluResult<void> eval_i_elementwise(AluBinaryOp op, std::span<const int32_t> a, std::span<const int32_t> b,
                                   std::span<int32_t> out);
AluResult<void> eval_i_with_constant(AluBinaryOp op, std::span<const int32_t> x, int32_t c, bool constant_left,
                                     std::span<int32_t> out);

// eval_f over whole arrays, the kind dispatched once: out[i] = op(a[i], b[i]). The three
// spans have the same length.
AluResult<void> eval_f_elementwise(AluBinaryOp op, std::span<const float> a, std::span<const float> b,
                                   std::span<float> out);
// The same with a constant operand: out[i] = op(c, x[i]) when constant_left, else op(x[i], c).
AluResult<void> eval_f_with_constant(AluBinaryOp op, std::span<const float> x, float c, bool constant_left,
                                     std::span<float> out);
// The same row by row: x and out hold one row of out.size() / constants.size() elements per
// constant, row r taking constants[r].
AluResult<void> eval_f_with_row_constants(AluBinaryOp op, std::span<const float> x, std::span<const float> constants,
                                          bool constant_left, std::span<float> out);

// One reduction step: a the accumulated value, b the new one.
AluResult<float> eval_f(LocalReduceOp op, float a, float b);
AluResult<float> eval_f(GlobalReduceOp op, float a, float b);
// The step of a float reduction kind as a plain function (eval_f without the kind's dispatch
// and the result's check), for folds that take it per element; null for a kind without one.
using FloatStep = float (*)(float, float);
FloatStep float_step(LocalReduceOp op);
// On 32-bit words: the float kinds on their binary32 patterns when is_float, else the
// integer kinds.
AluResult<uint32_t> eval(LocalReduceOp op, uint32_t a, uint32_t b, bool is_float);
AluResult<uint32_t> eval(GlobalReduceOp op, uint32_t a, uint32_t b, bool is_float);

// acc = eval_f(op, acc, v) from `init` over the values in order; an empty list gives init
// as it is, whatever the kind.
AluResult<float> fold_f32(LocalReduceOp op, std::vector<float> values, float init);
// A 64-bit accumulator over the values, clamped to the i32 range once at the end; an empty
// list gives init, whatever the kind.
AluResult<int32_t> fold_i32(LocalReduceOp op, int32_t init, std::vector<int32_t> values);

}  // namespace vector_ops_common
