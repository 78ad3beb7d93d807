// A walk over the nodes of a directed graph in which every node comes after all of its
// predecessors: Kahn's algorithm with a last-in-first-out ready stack. The sources are pushed
// in ascending order, so the last source comes out first; after a node comes out, its
// successors that became ready are pushed in the order of its outgoing edges, most recently
// added first, so that the successor of the earliest edge comes out next. Nodes on a cycle,
// and the nodes after them, never become ready: the walk ends without them (`emitted` tells
// how many came out).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace npu_executor_common {

struct DirectedGraph {
  // Each node's successors in the order their edges were added; a node reached twice from
  // one node has two edges.
  std::vector<std::vector<uint32_t>> successors;

  uint32_t add_node();
  void add_edge(uint32_t from, uint32_t to);
  uint32_t size() const { return static_cast<uint32_t>(successors.size()); }
};

class TopologicalOrder {
 public:
  explicit TopologicalOrder(const DirectedGraph& graph);

  // The next node, or none when the walk is over.
  std::optional<uint32_t> next(const DirectedGraph& graph);
  uint32_t emitted() const { return emitted_; }
  bool visited(uint32_t node) const { return visited_[node]; }

 private:
  std::vector<uint32_t> ready_;
  std::vector<bool> visited_;
  std::vector<uint32_t> in_degree_;
  uint32_t emitted_ = 0;
};

}  // namespace npu_executor_common
