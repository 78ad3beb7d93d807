// The attention program's probabilities computed row by row along the key axis, in place of
// the vector-ops evaluation of whole tensors with a temporary per instruction. Each row of
// scores goes through the program's own arithmetic: the mask's i32 words compared with 0,
// the ALU's array division by the scale, the max fold, subtraction, exponential and division
// with their flushes, the sum fold of the local reduction (its rows' sums of row_sums.h where
// the processor has them, else reduce_words.h) and the narrowing of the conversion to
// Bfloat16, so that every byte is the evaluation's. Rows go to oneTBB's workers; each row's
// values come from its own scores and mask words alone, so the bytes are the same for any
// number of threads.
#pragma once

#include <optional>

#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_executor_common {

// What the rows take from the parsed program (attention_program_text): the fill of masked-out
// scores, the divisor, and the axes both reductions run over, as the parser read them.
struct SoftmaxTerms {
  float fill = 0;
  float scale = 0;
  npu_ir::AxisSelector axes;
};

SoftmaxTerms softmax_terms(const npu_ir::VectorOps& attention_program);

// The program's value over [scores, mask] converted to Bfloat16, where the rows cover it:
// Float32 scores of an unpartitioned shape, row-major contiguous, with at least one element,
// whose last axis is the only one of the reductions' label (distinct tags, each labelled); a
// mask that aligns with the scores, of i32 words or of Bool bytes (read as the words 1 where
// not 0, else 0, which their cast to RawInt32 would give); the shapes of the program's
// broadcasts keeping the scores' tags and sizes; a result laid out row-major. Otherwise nothing, and the caller
// evaluates the program, which gives the same tensor or its error. Where `widened`, the result is that tensor's
// widening to Float32 (each bf16 value's bits in the high half of its f32 word), written in place of the bf16 form.
std::optional<npu_ir_common::TensorLike> softmax_rows(const SoftmaxTerms& terms,
                                                      const npu_ir_common::TensorLike& scores,
                                                      const npu_ir_common::TensorLike& mask, bool widened = false);

}  // namespace npu_executor_common
