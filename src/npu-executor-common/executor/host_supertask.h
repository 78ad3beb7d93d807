// The way into the executor from a sprint's host supertask: the LIR graph of a Cpu node run on
// the node's input buffers.
//
// The graph's tensors are copied into a working map (records copied, buffers shared; the graph
// never changes, so the node can run again), the input buffers are bound to the graph's inputs
// in order, the external operator with the smallest index is calculated and its results
// stored, and each output comes back laid out chip by chip: every chip's share of the output's
// buffer widened to the share its shape addresses, the added bytes zero.
//
// Errors: "no tensor exists for {}", the per-tensor quantization rule of a binding, the
// operator's own errors, "invalid buffer size" for an output buffer that does not split evenly
// over the chips, and a buffer holding more bytes per chip than the output's shape addresses.
// Broken invariants stop: another number of buffers than of graph inputs, an output without a
// record, no chips.
//
// `PreparedGraph` does the same for a graph calculated many times (a sprint's host supertask
// runs its node on every run of the sprint): what depends on the graph alone is worked out
// once, and working maps are kept between calls and handed back as the graph has them, so
// that a call copies no tensor record but its outputs'. Calls may run on several threads at
// once; their results, errors and stops are those of `calculate` on the graph.
#pragma once

#include <memory>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/lir/lir_graph.h"

namespace npu_executor_common::edf {

base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> calculate(
    const npu_ir::LirGraph& graph, std::vector<npu_ir_common::IrBuffer> inputs);

class SpareMaps;  // host_supertask.cpp

class PreparedGraph {
 public:
  explicit PreparedGraph(std::shared_ptr<const npu_ir::LirGraph> graph);
  ~PreparedGraph();
  PreparedGraph(const PreparedGraph&) = delete;
  PreparedGraph& operator=(const PreparedGraph&) = delete;

  const npu_ir::LirGraph& graph() const noexcept { return *graph_; }
  base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> calculate(
      std::vector<npu_ir_common::IrBuffer> inputs) const;

 private:
  std::shared_ptr<const npu_ir::LirGraph> graph_;
  const npu_ir::Operator* operator_;
  std::unique_ptr<SpareMaps> spares_;
};

}  // namespace npu_executor_common::edf
