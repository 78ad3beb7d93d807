// The host calculation of a split operator: work the compiler cut into units over split
// shapes (an outer grid of split axes over an inner unit shape), each unit computed by a small
// inner graph on unit-sized tensors. Reshape, Split and Join only re-lay bytes; Repeat and
// Chain run an inner graph per unit coordinate; Contraction reduces groups of input units,
// Seq runs a pipeline of graphs per coordinate and Fold carries accumulators through a loop.
//
// Unit coordinates are walked in lexicographic order, last axis fastest. Unit inputs are
// windows on the operator's input buffers; every run works on a fresh copy of its inner graph,
// calculated with tensor freeing on; results are copied unit by unit into output buffers,
// which start zero-filled. Broken invariants of the compiled operator (wrong counts, indices
// past their lists) stop; failures of shapes and data are errors.
#pragma once

#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir {
struct SplitOperation;
}  // namespace npu_ir

namespace npu_executor_common {

// `outputs` are the operator's output records; their buffers are replaced.
base::Result<void, base::Report> calculate_split_operation(const npu_ir::SplitOperation& operation,
                                                           std::span<const npu_ir_common::TensorLike* const> inputs,
                                                           std::span<npu_ir_common::TensorLike> outputs);

// Writes a unit result into the outer output at the unit coordinate (a split or split DRAM
// shape); the outer output's buffer is made its own first.
base::Result<void, base::Report> write_unit_output(npu_ir_common::TensorLike& outer,
                                                   std::span<const uint64_t> coordinate,
                                                   npu_ir_common::TensorLike unit);

}  // namespace npu_executor_common
