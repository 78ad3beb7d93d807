// The EDF graph, the executable level of a compiled model: its nodes in execution order (NPU
// tasks, host tasks over a LIR-form graph, copies), the model's inputs and outputs, and the
// records of the graph-level tensors. Read by the stored-record rules: every key required,
// nodes externally tagged with the kinds tried in the order Npu, Cpu, Copy.
//
//   {"nodes": [{"Npu": {"binaries": [..], "task_data": {..}}}, {"Cpu": <LIR graph>},
//              {"Copy": {"input": 1, "output": 2, "src": {..}, "dst": {..}, "offsets": [null, 4],
//                        "is_htod": true}}],
//    "inputs": [0], "outputs": [2], "placeholders": {"inner": {"0": <tensor>, ..}}}
//
// Only host nodes take buffers from the buffer table; NPU and copy nodes carry every byte in
// the document. Once attached, the graph is only read.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/sym/sym_expr.h"
#include "npu-ir/graph/graph.h"
#include "npu-ir/lir/lir_graph.h"
#include "npu-ir/lir/task_records.h"

namespace npu_ir {

// One instruction binary of an NPU task, with the debug records of its profiled positions.
struct NpuBinary {
  npu_ir_common::IrBuffer binary;
  std::optional<MemoryBlock> dynamic_loading_block;
  uint64_t instruction_stack_size = 0;
  std::vector<Backtrace> backtraces;
};
VL_RECORD(NpuBinary, "NpuBinary", binary, dynamic_loading_block, instruction_stack_size, backtraces)

// The one-line text of a host node's graph, the sprinter's view of a host task:
// "Op::inputs: [TensorIndex(1)], Op::outputs: [], Op::operator: None", or Some with the
// rendering of the first external operator in parentheses.
fmt::appender fmt_summary(fmt::appender out, const LirGraph& graph);

namespace edf_node {

struct Npu {
  std::vector<NpuBinary> binaries;
  TaskData task_data;
};
VL_RECORD(Npu, "Npu", binaries, task_data)

// A host task: the host executor computes the first operator of the graph's external
// operators over its tensors.
struct Cpu {
  LirGraph graph;
};
VL_TUPLE_RECORD(Cpu, "Cpu", graph)

// An address of a copy: symbolic axes from a base offset.
struct AxesWithBase {
  std::vector<npu_ir_common::SymExpr> axes;
  int64_t base = 0;
};
VL_RECORD(AxesWithBase, "AxesWithBase", axes, base)

// Kept as read; no consumer executes copies.
struct Copy {
  TensorIndex input;
  TensorIndex output;
  AxesWithBase src;
  AxesWithBase dst;
  std::vector<std::optional<uint64_t>> offsets;
  bool is_htod = false;
};
VL_RECORD(Copy, "Copy", input, output, src, dst, offsets, is_htod)

}  // namespace edf_node

struct EdfNode : std::variant<edf_node::Npu, edf_node::Cpu, edf_node::Copy> {
  using variant::variant;
  // The tensors the node writes, in order: the placements of an NPU task's outputs, a host
  // graph's outputs, a copy's output.
  std::vector<TensorIndex> outputs() const;
};

struct EdfGraph {
  std::vector<EdfNode> nodes;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  GraphTensors placeholders;

  static base::Result<EdfGraph, base::json::ReadError> deserialize(const base::json::Value& value);

  // The top level of the table carries no buffers; each nested entry holds the one map of the
  // host node at its position, whose buffers go to the node graph's tensors and whose nested
  // entries go to its external operators. Nodes without an entry keep what the document gave
  // them. Errors: buffers at the top, an entry of other than one map, a position past the
  // nodes, a node that is no host node ("Node 0 is not a graph"), those of the node graphs.
  base::Result<void, base::Report> attach_buffer_map(NestedBufferMap map);
};
VL_RECORD(EdfGraph, "EdfGraph", nodes, inputs, outputs, placeholders)

}  // namespace npu_ir
