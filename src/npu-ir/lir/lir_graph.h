// The low-level IR graph: the tensors of a compiled graph, its inputs and outputs, its weights
// in DRAM with their addresses, its executions (the parts that run on the NPU, with their
// instructions and memory placement) and the operators outside them. It comes in two forms
// that differ only in their executions: `LirGraph` (the low-level level and the host nodes of
// the EDF graph) with `LirExecution`s of bare operators, and `ResourceLirGraph` (the resource
// level) with `ResourceExecution`s, which are graph slices of their own with the task data of
// the NPU task they become. All are read by the stored-record rules (base/json_read.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/debug_fwd.h"
#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/result.h"
#include "npu-ir/lir/memory_records.h"
#include "npu-ir/lir/resource_instruction.h"
#include "npu-ir/lir/task_records.h"
#include "npu-ir/operators/operator_record.h"
#include "npu-ir/operators/operator_values.h"

namespace npu_ir {

struct LirExecution {
  std::vector<Operator> instructions;
  std::vector<Lifetime> lifetimes;
  DebugInfo debug_info;
  AddressMap address_map;
  TensorPageMap tensor_to_page_map;
  uint64_t base_physical_page = 0;
  std::vector<TensorIndex> outputs;
  friend bool operator==(const LirExecution&, const LirExecution&) = default;
};
VL_RECORD(LirExecution, "LirExecution", instructions, lifetimes, debug_info, address_map, tensor_to_page_map,
          base_physical_page, outputs)

struct ResourceExecution {
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  GraphTensors tensors;
  std::vector<TensorIndex> dram_weight_tensors;
  AddressTable<uint64_t> dram_address_map;
  std::vector<ResourceInstruction> instructions;
  std::vector<Lifetime> lifetimes;
  AddressMap address_map;
  TensorPageMap tensor_to_page_map;
  uint64_t base_physical_page = 0;
  std::optional<TaskData> task_data;
};
VL_RECORD(ResourceExecution, "ResourceExecution", inputs, outputs, tensors, dram_weight_tensors, dram_address_map,
          instructions, lifetimes, address_map, tensor_to_page_map, base_physical_page, task_data)

template <class Execution>
struct LirGraphOf {
  GraphTensors tensors;
  std::vector<TensorIndex> inputs;
  std::vector<TensorIndex> outputs;
  std::vector<TensorIndex> dram_weight_tensors;
  AddressTable<uint64_t> dram_address_map;
  std::vector<Execution> executions;
  OperatorGroup external_operators;
  VL_RECORD_IN_CLASS(LirGraphOf, "LirGraph", tensors, inputs, outputs, dram_weight_tensors, dram_address_map,
                     executions, external_operators)
};

using LirGraph = LirGraphOf<LirExecution>;
using ResourceLirGraph = LirGraphOf<ResourceExecution>;

// Read and rendered in one translation unit (lir_graph.cpp).
base::Result<LirGraph, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<LirGraph>);
base::Result<ResourceLirGraph, base::json::ReadError> read_json(const base::json::Value& value,
                                                                base::json::Tag<ResourceLirGraph>);
bool debug_fmt(base::DebugWriter& writer, const LirGraph& graph);
bool debug_fmt(base::DebugWriter& writer, const ResourceLirGraph& graph);

}  // namespace npu_ir
