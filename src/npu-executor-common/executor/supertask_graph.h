// The host executor's computation of one supertask's graph: the LIR graph of an EDF host (Cpu)
// node run on the node's input buffers, the way in from a sprint's host supertask.
//
// The graph's tensors are copied into a working map (records copied, buffers shared; the graph
// never changes, so the node can run again), the input buffers are bound to the graph's inputs
// in order, the external operator with the smallest index is calculated and its results
// stored, and each output comes back laid out chip by chip: every chip's share of the output's
// buffer widened to the share its shape addresses, the added bytes zero.
//
// Errors: "no tensor exists for {}" (an input or output without a record), the per-tensor
// quantization rule of a binding, the operator's own errors, "invalid buffer size" for an
// output buffer that does not split evenly over the chips, and a buffer holding more bytes per
// chip than the output's shape addresses. Broken invariants stop: another number of buffers
// than of graph inputs, no chips.
#pragma once

#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/lir/lir_graph.h"

namespace npu_executor_common::edf {

base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> calculate_supertask_graph(
    const npu_ir::LirGraph& graph, std::vector<npu_ir_common::IrBuffer> inputs);

}  // namespace npu_executor_common::edf
