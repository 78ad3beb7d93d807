/*
 * Calculates a graph's external operators in dependency order, each one reading and writing the
 * tensor map. The graph's dependencies become a numbered directed graph, and a topological walk
 * over it yields one ready node at a time, which is mapped back to its operator. One entry point
 * calculates during the walk and can release tensors after their last reader; another only returns
 * the sequence, for a caller such as SupertaskPlan that runs the steps on a map of its own. Both
 * compare the nodes emitted with the nodes present to detect a cycle.
 */
#include "npu-executor-common/graph/calculator.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/event.h"
#include "base/panic.h"
#include "npu-executor-common/graph/topological_order.h"
#include "npu-executor-common/internal/float_environment.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-ir/graph/graph.h"

namespace npu_executor_common {

namespace {

using npu_ir::OperatorIndex;
using npu_ir_common::BufferType;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLikeMap;

constexpr std::string_view kCalculatorTarget = "npu_executor_common::operator::calculate::graph";

// The dependency graph's nodes with their edges, in the order they were added.
struct Dependencies {
  DirectedGraph graph;
  // Indexed by node number: operators[n] belongs to node n of the graph, so both must keep the
  // same order and length.
  std::vector<OperatorIndex> operators;
};

base::Result<Dependencies, base::Report> dependencies_of(const npu_ir::Graph& graph) {
  const npu_ir::DependencyGraph dependencies = VL_TRY(graph.dependency_graph());
  Dependencies deps;
  // An operator without edges gets a node too, so the node count is the operator count that the
  // cycle checks compare with.
  for (size_t i = 0; i < dependencies.nodes.size(); ++i) deps.graph.add_node();
  for (const npu_ir::DependencyEdge& edge : dependencies.edges) deps.graph.add_edge(edge.from, edge.to);
  deps.operators = dependencies.nodes;
  return deps;
}

// The inputs of an operator, each once, in list order.
base::Result<std::vector<TensorIndex>, base::Report> distinct_inputs(const npu_ir::Operator& op) {
  std::vector<TensorIndex> inputs = VL_TRY(op.option.inputs());
  // Operators read few tensors: a linear search keeps the first of each.
  size_t kept = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    // The first kept slots hold the distinct inputs so far. For [7, 3, 7, 5] the second 7 is found
    // among them, 5 moves into slot 2 and the list is cut to [7, 3, 5]. Since kept never passes i,
    // no unread entry is overwritten.
    if (std::find(inputs.begin(), inputs.begin() + static_cast<std::ptrdiff_t>(kept), inputs[i]) ==
        inputs.begin() + static_cast<std::ptrdiff_t>(kept)) {
      inputs[kept++] = inputs[i];
    }
  }
  inputs.resize(kept);
  return inputs;
}

// How many operators of the consumer map read each tensor, an operator that reads a tensor at
// several positions counting once, as it is counted down once; the graph's outputs are left
// out, so they are never released.
std::unordered_map<uint64_t, uint64_t> consumer_counts(const npu_ir::Graph& graph) {
  std::unordered_map<uint64_t, uint64_t> counts;
  std::vector<OperatorIndex> distinct;
  for (const auto& [tensor, readers] : *graph.consumer_map) {
    // Sorted in a copy, as the graph's own map must stay unchanged. Readers [4, 2, 4] become [2,
    // 4, 4] and count 2.
    distinct = readers;
    std::ranges::sort(distinct);
    counts.emplace(tensor.value, std::unique(distinct.begin(), distinct.end()) - distinct.begin());
  }
  for (const TensorIndex output : graph.outputs) counts.erase(output.value);
  return counts;
}

base::Result<bool, base::Report> has_non_dram_sram_output(const npu_ir::Operator& op, const TensorLikeMap& tensors) {
  for (const TensorIndex output : VL_TRY(op.option.outputs())) {
    const BufferType type = tensors.index(output).buffer_type;
    if (type != BufferType::Dram && type != BufferType::Sram) return true;
  }
  return false;
}

// The operators the walk never reached, by index.
base::Report never_ready(const Dependencies& deps, const TopologicalOrder& order) {
  // Operators that merely depend on a cycle's results are listed as well, not just its members.
  std::string indices;
  for (uint32_t node = 0; node < deps.graph.size(); ++node) {
    if (order.visited(node)) continue;
    indices += fmt::format("{}{}", indices.empty() ? "" : ", ", deps.operators[node].value);
  }
  return base::Report(fmt::format("a dependency cycle kept operators [{}] from being calculated", indices));
}

}  // namespace

base::Result<void, base::Report> Calculator::calculate(npu_ir::Graph& graph) const {
  return with_fixed_float_environment([&]() -> base::Result<void, base::Report> {
    const Dependencies deps = VL_TRY(dependencies_of(graph));
    TopologicalOrder order(deps.graph);
    std::unordered_map<uint64_t, uint64_t> counts;
    if (free_consumed_tensors) counts = consumer_counts(graph);
    while (const std::optional<uint32_t> node = order.next(deps.graph)) {
      const OperatorIndex index = deps.operators[*node];
      const npu_ir::Operator& op = graph.op(index);
      // A skipped operator's dependents still follow in the walk. Its inputs are not counted down,
      // so the tensors it reads are not released.
      if (skip_non_dram_sram_outputs && VL_TRY(has_non_dram_sram_output(op, graph.tensors))) continue;
      if (skip_morvanth_command && op.option.kind() == npu_ir::OperatorKind::MorvanthCommand) continue;
      const std::vector<TensorIndex> inputs =
          free_consumed_tensors ? VL_TRY(distinct_inputs(op)) : std::vector<TensorIndex>{};
      VL_TRY(calculate_operator(index, graph));
      for (const TensorIndex input : inputs) {
        const auto count = counts.find(input.value);
        // With two readers the first lowers the count to 1 and the second to 0, which releases the
        // tensor. Graph outputs have no entry, and the zero test keeps the unsigned count from
        // wrapping.
        if (count == counts.end() || count->second == 0 || --count->second != 0) continue;
        // Only the buffer is emptied; the record stays in the map.
        graph.tensors.index_mut(input).buffer.clear();
        VL_TRACE(kCalculatorTarget, "Remove tensor#{}", input.value);
      }
    }
    // Known only once the walk ends, so on a cycle the reachable operators have already changed
    // the tensors.
    if (order.emitted() != deps.graph.size()) return base::unexpected(never_ready(deps, order));
    return {};
  });
}

base::Result<std::vector<OperatorIndex>, base::Report> Calculator::order(const npu_ir::Graph& graph) {
  const Dependencies deps = VL_TRY(dependencies_of(graph));
  TopologicalOrder order(deps.graph);
  std::vector<OperatorIndex> operators;
  operators.reserve(deps.graph.size());
  while (const std::optional<uint32_t> node = order.next(deps.graph)) operators.push_back(deps.operators[*node]);
  if (order.emitted() != deps.graph.size()) return base::unexpected(never_ready(deps, order));
  return operators;
}

base::Result<void, base::Report> Calculator::calculate_operator(OperatorIndex index, npu_ir::Graph& graph) {
  // Only the tensors change while the operator is calculated.
  return calculate_operator(index, graph.op(index), graph.tensors);
}

// Enters no fixed floating-point environment itself; calculate does so around its whole walk, and
// other callers must provide it.
base::Result<void, base::Report> Calculator::calculate_operator(OperatorIndex index, const npu_ir::Operator& op,
                                                                TensorLikeMap& tensors) {
  VL_TRACE(kCalculatorTarget, "graph::Calculator::calculate_operator({})", index.value);
  auto calculated = calculate_into_tensor_map(op, tensors);
  if (!calculated) {
    return base::unexpected(
        std::move(calculated).error().context(fmt::format("calculating operator#{} failed. {}", index.value, op)));
  }
  return {};
}

}  // namespace npu_executor_common
