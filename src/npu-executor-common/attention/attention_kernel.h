// The host reference of `AttentionKernel`: scaled, masked softmax attention along the axis
// labelled `key_sequence_label`, built from the operator's two tensor kernels and a vector-ops
// program between them. In this order:
//   scores: `qk_einsum` over [query, key, qk_qparams...], taken to its accumulation type
//     (Float32 for the float kinds);
//   mask: a copy of the mask tensor read under `mask_tagged_shape`, as RawInt32;
//   probabilities: the program below over [scores, mask], as Bfloat16:
//       %3 = if %1 != i0 { %0 } else { %2 = f<lowest bf16> %2 }   scores where the mask is not 0
//       %4 = %3 / f<scale>
//       %5 = max_f t[<label>] %4        %6 = %4 - %5        %7 = exp %6
//       %8 = + t[<label>] %7            %9 = %7 / %8
//   output: `qkv_einsum` over [probabilities, value, qkv_qparams...]; its data is the result.
// Where the scores' key axis is the innermost, the probabilities are computed row by row with
// the program's arithmetic (softmax_rows.h), the same bytes without its whole-tensor steps.
// The declared output tensor plays no part: the second kernel's write decides shape and type.
// A conversion to the type a tensor already has keeps it as it is.
//
// Errors: "no tensor exists for {}" (looked up in the order query, key, qk_qparams, mask, value,
// qkv_qparams, each when its step comes), the kernels', conversions' and program's errors,
// "unsupported type: {}" for scores without an accumulation type, and "not yet implemented"
// when `mask_by_where` is false (after the mask was converted). A label that breaks the
// program's text stops.
#pragma once

#include <string>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_attention_kernel(
    const npu_ir::op::AttentionKernel& attention, const npu_ir_common::TensorLikeMap& tensors);

// The softmax program's text for a key-sequence label and a scale.
std::string attention_program_text(const npu_ir_common::AxisTagLabel& key_sequence_label, float scale);

}  // namespace npu_executor_common
