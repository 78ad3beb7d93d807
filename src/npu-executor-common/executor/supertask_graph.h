// The host executor's computation of one supertask's graph: the LIR graph of an EDF host (Cpu)
// node run on the node's input buffers, the way in from a sprint's host supertask.
//
// The graph's tensors are copied into a working map (records copied, buffers shared; the graph
// never changes, so the node can run again), the input buffers are bound to the graph's inputs
// in order, every external operator is calculated and its results stored (a single one
// directly, several one after another in dependency order by the graph calculator), and each
// output comes back laid out chip by chip: every chip's share of the output's buffer widened
// to the share its shape addresses, the added bytes zero.
//
// Errors: "no tensor exists for {}" (an input or output without a record), the per-tensor
// quantization rule of a binding, the operator's own errors (of several operators with the
// calculator's context "calculating operator#{} failed. {}", and its error for a dependency
// cycle), "invalid buffer size" for an output buffer that does not split evenly over the chips,
// and a buffer holding more bytes per chip than the output's shape addresses.
// Broken invariants stop: another number of buffers than of graph inputs, no chips.
#pragma once

#include <cstdint>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/lir/lir_graph.h"

namespace npu_executor_common::edf {

base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> calculate_supertask_graph(
    const npu_ir::LirGraph& graph, std::vector<npu_ir_common::IrBuffer> inputs);

// The bytes an output of this record comes back with: the share its shape addresses on each
// chip, times the chips. The shape's error when its size does not fit 64 bits.
base::Result<uint64_t, base::Report> laid_out_size(const npu_ir_common::TensorLike& record);

}  // namespace npu_executor_common::edf
