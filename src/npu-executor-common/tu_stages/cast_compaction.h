// The cast-compaction stage of a tensor-unit pass: 32-bit accumulator words narrowed to the
// output element type, the values of `compaction_count` input flits packed into one output
// flit and the rest of that flit filled with zero elements.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct CastCompaction;
}

namespace npu_executor_common {

// Each in-slice block of the input's words (the last may be short) is cut into flits of
// ve_max_access_width x compaction_count words (the last of a block may be short); every flit
// yields its converted words and zeros up to ve_max_access_width x ratio output elements. Int4
// results are packed two per byte, RawInt4 ones stay one per byte. Errors: an output type the
// stage does not convert to ("unsupported output element type {}"), a compaction count above
// the ratio (its padding count would be negative), the output shape's errors. Stops: a word
// window not of whole aligned words, a zero block or flit size ("chunk size must be non-zero").
base::Result<npu_ir_common::TensorLike, base::Report> calculate_cast_compaction(const npu_ir::CastCompaction& stage,
                                                                                const npu_ir_common::IrBuffer& input);

}  // namespace npu_executor_common
