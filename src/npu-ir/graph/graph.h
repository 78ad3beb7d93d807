// The dataflow graph of the IR: the Dfg and LoweredDfg levels, and the graphs nested in
// operators and split operations. A graph is stored with five keys (GraphParts) and completed
// as it is read (Graph::from_parts): a fresh logger, no checkpoints, the producer map of its
// operators and the consumer map of the operators that its outputs and hidden outputs need.
//
// Its queries serve the host executor, which asks only for what the graph itself names: an
// operator index or tensor index the graph lacks is a broken invariant and stops.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "base/shared.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir/graph/graph_logger.h"
#include "npu-ir/graph/nested_buffer_map.h"
#include "npu-ir/operators/operator_record.h"
#include "npu-ir/operators/operator_values.h"

namespace npu_ir {

// The operators that read each tensor, one entry per reading input position.
using ConsumerMap = std::unordered_map<TensorIndex, std::vector<OperatorIndex>, IndexHash>;

// A saved state of a graph's bookkeeping.
struct Checkpoint {
  uint64_t num_tensors = 0;
  uint64_t next_operator_index = 0;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  std::vector<TensorIndex> hidden_outputs;
  ProducerMap producer_map;
  ConsumerMap consumer_map;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
VL_RECORD(Checkpoint, "Checkpoint", num_tensors, next_operator_index, inputs, outputs, hidden_outputs, producer_map,
          consumer_map)

// A graph as the IR stores it: tensors, inputs, outputs, operators and hidden outputs, read in
// that order; every key is required.
struct GraphParts {
  GraphTensors tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  OperatorGroup operators;
  std::vector<TensorIndex> hidden_outputs;
  friend bool operator==(const GraphParts&, const GraphParts&) = default;
};
VL_RECORD(GraphParts, "GraphParts", tensors, inputs, outputs, operators, hidden_outputs)

// An edge from the producer of `tensor` to the operator reading it at input `position`.
struct DependencyEdge {
  uint32_t from = 0;
  uint32_t to = 0;
  TensorIndex tensor;
  uint64_t position = 0;
  friend bool operator==(const DependencyEdge&, const DependencyEdge&) = default;
};
VL_RECORD(DependencyEdge, "DependencyEdge", from, to, tensor, position)

// The operators of a group as nodes (node i is the i-th operator in group order) and an edge
// per input position whose tensor has a producer, parallel edges kept, in the order of the
// consumers and their inputs.
struct DependencyGraph {
  std::vector<OperatorIndex> nodes;
  std::vector<DependencyEdge> edges;
  std::unordered_map<OperatorIndex, uint32_t, IndexHash> node_of;
};

struct Graph {
  GraphTensors tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  // Results besides `outputs`; the consumer walk starts from them as well.
  std::vector<TensorIndex> hidden_outputs;
  OperatorGroup operators;
  GraphLogger logger;
  // Derived from the operators and replaced whole when they change: copies of the graph share
  // them.
  base::Shared<ProducerMap> producer_map;
  base::Shared<ConsumerMap> consumer_map;
  std::vector<Checkpoint> checkpoints;
  friend bool operator==(const Graph&, const Graph&) = default;

  // Errors: an operator whose inputs or outputs cannot be listed (an ill-formed repeat or
  // command wrapper, records not built yet).
  static base::Result<Graph, base::Report> from_parts(GraphParts parts);
  // Walks back from the outputs and hidden outputs through the producers (graph inputs are
  // not walked through) and lists every reading position of each operator reached.
  base::Result<void, base::Report> rebuild_consumer_map();

  // The map's buffers replace those of the tensors with their indices (each tensor must exist
  // and keep its per-tensor quantization rule); then its nested entries go to the operators.
  // The first failure is the result; tensors handled before it keep their new buffers.
  base::Result<void, base::Report> attach_buffer_map(NestedBufferMap map);

  // The operator under the index; stops with "no entry found for key" without one.
  const Operator& op(OperatorIndex index) const;
  Operator& op_mut(OperatorIndex index);

  // The producer of a tensor is the graph's, else that of the latest checkpoint that knows
  // one. Errors: an operator whose inputs cannot be listed.
  base::Result<DependencyGraph, base::Report> dependency_graph() const;
  // The number of reading positions of each tensor of the consumer map.
  std::unordered_map<TensorIndex, uint64_t, IndexHash> consumer_counts() const;

  // The stored form read, then completed; a failed completion is a read error with its text.
  friend base::Result<Graph, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<Graph>);
};
VL_RECORD(Graph, "Graph", tensors, inputs, outputs, hidden_outputs, operators, logger, producer_map, consumer_map,
          checkpoints)

}  // namespace npu_ir
