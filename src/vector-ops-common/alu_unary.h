// The unary float operations of the ALU and the untyped entry of its binary operations.
//
// eval_f32 flushes its operand and its result (a subnormal becomes the zero of its sign, every
// NaN 0x7FC00000), except NegF, which only flips the sign bit. Exp and NegExp are the ALU's own
// fixed-point exponential; Sigmoid is 1 / (e^-x + 1) with the math library's f32 exponential;
// Sin and Cos give NaN beyond |x| = 0x40C90FDA, one step below 2pi.
//
// The fused multiply-add pair flushes its three operands and its result: FmaF is a x b + c
// rounded once; MaskFmaF takes the product of a zero factor as a signed zero, so that an
// infinite other factor gives c and not a NaN.
//
// eval_untyped reads both words as f32 for the float kinds AddF to AbsMaxF (eval_f) and as i32
// for every other kind (eval_i), and returns the result's 32 bits.
#pragma once

#include <cstdint>
#include <span>

#include "vector-ops-common/alu_eval.h"
#include "vector-ops-common/alu_ops.h"

namespace vector_ops_common {

float eval_f32(AluUnaryOp op, float x);
// eval_f32 over a whole array, the kind dispatched once; `out` has the length of `x`.
void eval_f32_elementwise(AluUnaryOp op, std::span<const float> x, std::span<float> out);

float eval_f32(AluTernaryOp op, float a, float b, float c);

AluResult<uint32_t> eval_untyped(AluBinaryOp op, uint32_t a, uint32_t b);

}  // namespace vector_ops_common
