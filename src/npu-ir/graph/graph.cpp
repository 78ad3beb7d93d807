/*
 * Completes graphs read from their stored parts, hands buffers down into nested graphs and answers
 * queries on the result. Reading goes through from_parts, which derives the producer map first
 * because the consumer walk looks producers up in it. Buffer attachment recurses: a graph's nested
 * entries reach its operator group, which calls back into the graphs inside each named operator.
 * The queries trust the derived maps, so code that changes operators, inputs or outputs has to
 * rebuild what depends on them before asking.
 */
#include "npu-ir/graph/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/panic.h"
#include "npu-ir/graph/buffer_attachment.h"

namespace npu_ir {

namespace {

// Being noreturn, it lets callers dereference the looked-up pointer right after their null check.
[[noreturn]] void no_entry() { base::panic("no entry found for key"); }

}  // namespace

// First means the smallest index, not the first in group order: operators stored as 5, 2, 9 give
// operator 2. An empty group gives null.
const Operator* OperatorGroup::first_operator() const {
  const auto smallest = std::ranges::min_element(operators, {}, &OperatorMap::value_type::first);
  return smallest == operators.end() ? nullptr : &smallest->second;
}

base::Result<ProducerMap, base::Report> OperatorGroup::producer_map() const {
  std::vector<const OperatorMap::value_type*> entries;
  entries.reserve(operators.size());
  for (const OperatorMap::value_type& entry : operators) entries.push_back(&entry);
  // Ascending index order decides who wins when two operators list the same output, since later
  // inserts overwrite: if operators 2 and 7 both write tensor 4, the map holds 4 -> 7 however the
  // group stores them. Sorting pointers avoids copying operators.
  std::ranges::stable_sort(entries, {}, [](const auto* entry) { return entry->first; });
  ProducerMap producers;
  for (const auto* entry : entries) {
    for (const TensorIndex& tensor : VL_TRY(entry->second.option.outputs()))
      producers.insert_or_assign(tensor, entry->first);
  }
  return producers;
}

base::Result<void, base::Report> OperatorGroup::attach_buffer_maps(NestedBufferMap map) {
  if (!map.buffers.empty()) return base::unexpected(base::Report("Condition failed: `buffers.is_empty()`"));
  // The nested map is unordered, so when an entry fails, which of the other entries were already
  // attached is not fixed.
  for (auto& [index, maps] : map.nested) {
    Operator* op = operators.find(index);
    if (op == nullptr) {
      return base::unexpected(
          base::Report(fmt::format("the buffer table names operator {}, which the graph lacks", index.value)));
    }
    const std::vector<Graph*> graphs = op->option.inner_graphs_mut();
    // Maps pair with inner graphs purely by position, so the counts must agree before any is
    // handed over. An operator without inner graphs accepts only an empty list.
    if (graphs.size() != maps.size()) {
      return base::unexpected(
          base::Report(fmt::format("inner_graphs.len() ({}) != map.len() ({})", graphs.size(), maps.size())));
    }
    for (std::size_t i = 0; i < graphs.size(); ++i) VL_TRY(graphs[i]->attach_buffer_map(std::move(maps[i])));
  }
  return {};
}

base::Result<Graph, base::Report> Graph::from_parts(GraphParts parts) {
  Graph graph;
  graph.tensors = std::move(parts.tensors);
  graph.inputs = std::move(parts.inputs);
  graph.outputs = std::move(parts.outputs);
  graph.hidden_outputs = std::move(parts.hidden_outputs);
  graph.operators = std::move(parts.operators);
  graph.producer_map = VL_TRY(graph.operators.producer_map());
  VL_TRY(graph.rebuild_consumer_map());
  return graph;
}

base::Result<void, base::Report> Graph::rebuild_consumer_map() {
  // Built aside and stored only at the end, so an operator whose inputs cannot be listed leaves
  // the previous consumer map in place.
  ConsumerMap consumers;
  if (!producer_map->empty()) {
    std::vector<TensorIndex> stack = outputs;
    stack.insert(stack.end(), hidden_outputs.begin(), hidden_outputs.end());
    const std::unordered_set<TensorIndex, IndexHash> graph_inputs(inputs.begin(), inputs.end());
    std::unordered_set<OperatorIndex, IndexHash> visited;
    while (!stack.empty()) {
      const TensorIndex tensor = stack.back();
      stack.pop_back();
      const auto producer = producer_map->find(tensor);
      // Visits are recorded per operator, not per tensor. An operator reached through two of its
      // outputs would otherwise have its reads listed twice.
      if (producer == producer_map->end() || !visited.insert(producer->second).second) continue;
      const std::vector<TensorIndex> reads = VL_TRY(op(producer->second).option.inputs());
      for (const TensorIndex& read : reads) {
        if (!graph_inputs.contains(read)) stack.push_back(read);
      }
      // Graph inputs are recorded here too, although the walk stops at them. If operator 3 reads
      // tensor 1 at two positions, the entry for tensor 1 becomes [3, 3].
      for (const TensorIndex& read : reads) consumers[read].push_back(producer->second);
    }
  }
  consumer_map = std::move(consumers);
  return {};
}

base::Result<void, base::Report> Graph::attach_buffer_map(NestedBufferMap map) {
  return attach_graph_buffers(tensors, operators, std::move(map));
}

const Operator& Graph::op(OperatorIndex index) const {
  const Operator* found = operators.operators.find(index);
  if (found == nullptr) no_entry();
  return *found;
}

Operator& Graph::op_mut(OperatorIndex index) {
  Operator* found = operators.operators.find(index);
  if (found == nullptr) no_entry();
  return *found;
}

base::Result<DependencyGraph, base::Report> Graph::dependency_graph() const {
  // The largest node number is never a node.
  if (operators.operators.size() >= std::numeric_limits<uint32_t>::max())
    base::panic(fmt::format("a dependency graph holds at most {} nodes", std::numeric_limits<uint32_t>::max() - 1));
  DependencyGraph graph;
  graph.nodes.reserve(operators.operators.size());
  for (const auto& [index, op] : operators.operators) {
    graph.node_of.insert_or_assign(index, static_cast<uint32_t>(graph.nodes.size()));
    graph.nodes.push_back(index);
  }
  const auto producer_of = [&](TensorIndex tensor) -> const OperatorIndex* {
    if (const auto found = producer_map->find(tensor); found != producer_map->end()) return &found->second;
    // Checkpoints are searched from the newest back, and only for tensors that the graph's own
    // producer map does not know.
    for (auto checkpoint = checkpoints.rbegin(); checkpoint != checkpoints.rend(); ++checkpoint) {
      if (const auto found = checkpoint->producer_map.find(tensor); found != checkpoint->producer_map.end())
        return &found->second;
    }
    return nullptr;
  };
  for (uint32_t consumer = 0; consumer < graph.nodes.size(); ++consumer) {
    const std::vector<TensorIndex> reads = VL_TRY(op(graph.nodes[consumer]).option.inputs());
    for (std::size_t position = 0; position < reads.size(); ++position) {
      const OperatorIndex* producer = producer_of(reads[position]);
      // A tensor nobody produces, such as a plain graph input, adds no edge.
      if (producer == nullptr) continue;
      const auto node = graph.node_of.find(*producer);
      // A producer found through a checkpoint must still be an operator of this group, or the
      // lookup stops the program.
      if (node == graph.node_of.end()) no_entry();
      // If node 1 reads tensor 4 at positions 0 and 2 and node 0 produces it, two edges 0 -> 1
      // result, differing only in position.
      graph.edges.push_back({node->second, consumer, reads[position], position});
    }
  }
  return graph;
}

std::unordered_map<TensorIndex, uint64_t, IndexHash> Graph::consumer_counts() const {
  std::unordered_map<TensorIndex, uint64_t, IndexHash> counts;
  // A tensor that no reached operator reads has no entry at all, so callers must take a missing
  // key as zero.
  for (const auto& [tensor, consumers] : *consumer_map) counts.emplace(tensor, consumers.size());
  return counts;
}

base::Result<Graph, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<Graph>) {
  auto graph = Graph::from_parts(VL_TRY(base::json::read<GraphParts>(value)));
  if (!graph) return base::unexpected(base::json::ReadError::message(graph.error().message()));
  return std::move(*graph);
}

}  // namespace npu_ir
