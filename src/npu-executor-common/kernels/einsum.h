// The Einsum kernel: two tensors contracted over lettered axes ("ab,bc->ac": each operand's
// equation names its axes outermost first with the letters a to z; letters missing from the
// output equation are summed over), then an optional bias added, aligned to the result by its
// own letters, and the result narrowed to the output's element type.
//
// Float32, Bfloat16, Float8e4m3 and Float8e5m2 are computed in f32 (the narrow kinds widened
// exactly, the result narrowed back: bf16 to nearest even with NaN as 0x7FC0 and f32
// subnormals as signed zeros, the 8-bit kinds by their encoders) with an f32 bias. Int8 is a
// quantized contraction: (lhs - its zero point) x (rhs - the zero point of the rhs parameter of
// that element) summed in wrapping 32-bit integers, a raw i32 bias added, each output element
// requantized by lhs scale x rhs scale / output scale, the output zero point added and the
// value saturated to i8. The lhs and the output are quantized per tensor; the rhs may be
// quantized along axes whose letters the output keeps. Every sum of one output element runs in
// the labelled einsum's fixed order, so the bytes do not depend on the thread count.
//
// Errors: "Einsum" (lhs of another kind, or rhs or output of a kind other than lhs's); "Invalid
// string" (an equation that is not one lower-case letter per axis, each once);
// "Requested output contains an index not found in inputs"; "Requested output has duplicate
// index"; "invalid permutation" (a bias letter missing from the output, or repeated); "input/
// output tensors should be per-tensor quantized"; the typed-view errors of the bias; the
// quantization errors of the operands' parameters (among them "zero point is infinite when
// max == min != 0"). On the Int8 path the contraction's errors are prefixed with the equation
// and ": ".
#pragma once

#include <string_view>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

struct EinsumEquations {
  std::string_view lhs;
  std::string_view rhs;
  std::string_view output;
  std::string_view bias;
};

// The output's new data; `bias` may be null.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_einsum(const npu_ir_common::TensorLike& lhs,
                                                                     const npu_ir_common::TensorLike& rhs,
                                                                     const npu_ir_common::TensorLike& output,
                                                                     const npu_ir_common::TensorLike* bias,
                                                                     const EinsumEquations& equations);

}  // namespace npu_executor_common
