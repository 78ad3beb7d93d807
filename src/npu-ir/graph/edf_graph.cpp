/*
 * Lists the outputs of graph nodes, prints a short summary of a graph, reads a graph from JSON and
 * hands buffers to its nodes. Buffers reach a node through its key in the nested table, and only
 * Cpu nodes, which hold a graph of their own, can take them.
 */
#include "npu-ir/graph/edf_graph.h"

#include <fmt/format.h>

#include <utility>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/overloaded.h"
#include "npu-ir/graph/buffer_attachment.h"

namespace npu_ir {

fmt::appender fmt_summary(fmt::appender out, const LirGraph& graph) {
  out = fmt::format_to(out, "Op::inputs: {}, Op::outputs: {}, Op::operator: ", base::dbg(graph.inputs),
                       base::dbg(graph.outputs));
  // Only the first external operator is printed; a graph without one prints None.
  const Operator* first = graph.external_operators.first_operator();
  if (first == nullptr) return fmt::format_to(out, "None");
  return fmt::format_to(out, "Some({:?})", *first);
}

std::vector<TensorIndex> EdfNode::outputs() const {
  // The cast to the variant base picks the type that std::visit works on. A new node kind needs
  // its own case here to compile.
  return std::visit(base::Overloaded{
                        [](const edf_node::Npu& npu) {
                          std::vector<TensorIndex> out;
                          out.reserve(npu.task_data.outputs.size());
                          for (const TensorPlacement& placement : npu.task_data.outputs)
                            out.push_back(placement.tensor_index);
                          return out;
                        },
                        [](const edf_node::Cpu& cpu) { return cpu.graph.outputs; },
                        [](const edf_node::Copy& copy) { return std::vector<TensorIndex>{copy.output}; },
                    },
                    static_cast<const variant&>(*this));
}

base::Result<EdfGraph, base::json::ReadError> EdfGraph::deserialize(const base::json::Value& value) {
  return base::json::read<EdfGraph>(value);
}

base::Result<void, base::Report> EdfGraph::attach_buffer_map(NestedBufferMap map) {
  // Buffers at the top level have no tensors to go to here, so they are refused.
  if (!map.buffers.empty()) return base::unexpected(base::Report("Condition failed: `buffers.is_empty()`"));
  // Nodes without an entry are skipped, so a table may cover just some of them.
  for (auto& [position, maps] : map.nested) {
    NestedBufferMap single = VL_TRY(single_map(std::move(maps)));
    // The range check must come before nodes is indexed below.
    if (position.value >= nodes.size()) {
      return base::unexpected(base::Report(
          fmt::format("the buffer table names node {} of a graph of {} nodes", position.value, nodes.size())));
    }
    auto* host = std::get_if<edf_node::Cpu>(&nodes[position.value]);
    if (host == nullptr) return base::unexpected(base::Report(fmt::format("Node {} is not a graph", position.value)));
    VL_TRY(attach_graph_buffers(host->graph.tensors, host->graph.external_operators, std::move(single)));
  }
  return {};
}

}  // namespace npu_ir
