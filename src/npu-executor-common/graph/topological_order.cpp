#include "npu-executor-common/graph/topological_order.h"

#include <ranges>
#include <string>

#include "base/panic.h"

namespace npu_executor_common {

uint32_t DirectedGraph::add_node() {
  successors.emplace_back();
  return size() - 1;
}

void DirectedGraph::add_edge(uint32_t from, uint32_t to) {
  if (from >= size() || to >= size()) base::panic_no_entry_for_key();
  successors[from].push_back(to);
}

TopologicalOrder::TopologicalOrder(const DirectedGraph& graph)
    : visited_(graph.size(), false), in_degree_(graph.size(), 0) {
  for (const std::vector<uint32_t>& targets : graph.successors) {
    for (const uint32_t target : targets) ++in_degree_[target];
  }
  for (uint32_t node = 0; node < graph.size(); ++node) {
    if (in_degree_[node] == 0) ready_.push_back(node);
  }
}

std::optional<uint32_t> TopologicalOrder::next(const DirectedGraph& graph) {
  while (!ready_.empty()) {
    const uint32_t node = ready_.back();
    ready_.pop_back();
    // The graph is the one the walk was built over, so every node has its entries.
    if (node >= visited_.size() || node >= graph.size()) {
      base::panic_index_out_of_bounds(std::to_string(visited_.size()), std::to_string(node));
    }
    if (visited_[node]) continue;
    visited_[node] = true;
    ++emitted_;
    for (const uint32_t target : graph.successors[node] | std::views::reverse) {
      if (target >= in_degree_.size()) base::panic_no_entry_for_key();
      if (--in_degree_[target] == 0) ready_.push_back(target);
    }
    return node;
  }
  return std::nullopt;
}

}  // namespace npu_executor_common
