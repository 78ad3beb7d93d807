// The ModelRewriter kernel: the small operators a model rewrite inserts. A sparse selection
// (SparseSelect, SymSparseSelect) of one input at one index tensor is the Gather kernel along
// its `axis` (indirect stride 1, no sparsity; its other fields take no part); GatherI32 is the
// ATen-style Gather over the operator's inputs, through the ATen calculation (its 32-bit
// indices promoted); ValidCount gives an empty buffer and reads nothing.
//
// Errors: "could not convert slice to array" for a selection with other than one input (tested
// first) or one index tensor, and the errors of the gathers. The tensor map is only read.
#pragma once

#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/vector_program/parameter_records.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_model_rewriter(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    npu_ir_common::TensorIndex output, const npu_ir::ModelRewriterOperator& rewrite);

}  // namespace npu_executor_common
