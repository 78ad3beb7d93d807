// The graph of the ClusteredDfg level: the model's tensors, its internal subgraphs (operator
// groups numbered by position) and the operators outside them. Read by the stored-record rules
// with every key required.
#pragma once

#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir/graph/graph.h"

namespace npu_ir {

struct ClusteredGraph {
  GraphTensors tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  std::vector<TensorIndex> hidden_outputs;
  std::vector<TensorIndex> dram_weight_tensors;
  std::vector<OperatorGroup> internal_subgraphs;
  OperatorGroup external_operators;
  friend bool operator==(const ClusteredGraph&, const ClusteredGraph&) = default;

  // The map's buffers go to `tensors`; then the one map under key i to internal subgraph i,
  // and the one under key n (the number of internal subgraphs) to `external_operators`.
  // Other keys are not looked at. Errors: a missing key, a key with other than one map
  // ("map.len() (2) != 1 (1)"), and those of the tensors and groups.
  base::Result<void, base::Report> attach_buffer_map(NestedBufferMap map);
};
VL_RECORD(ClusteredGraph, "ClusteredGraph", tensors, inputs, outputs, hidden_outputs, dram_weight_tensors,
          internal_subgraphs, external_operators)

}  // namespace npu_ir
