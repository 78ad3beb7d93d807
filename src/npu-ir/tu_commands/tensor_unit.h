// One pass of data through the tensor unit as a stage chain of the IR stores it: the
// `inner` list of a LowLevelTuOps operator holds one per pass. The stages run in the order of
// the fields, except that the global adder tree runs after the vector engine and the local
// vector reduce tree when `gat_after_ve` is set; with a tensor register-file write the stages
// after the fetch sequencer give way to that write.
#pragma once

#include <optional>

#include "base/json_field_rules.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/execution_context.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "npu-ir/tu_commands/global_adder_tree.h"
#include "npu-ir/tu_commands/local_vector_reduce_tree.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_commands/register_file_records.h"
#include "npu-ir/tu_commands/stage_records.h"
#include "npu-ir/tu_commands/vector_engine.h"
#include "npu-ir/tu_commands/vector_register_file_unit.h"

namespace npu_ir {

// Every key but "context_id" (left out: Random) must be there; an absent stage is null. Its
// reading, rendering and equality are compiled once (tensor_unit.cpp).
struct TensorUnit {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  std::optional<LoadTensorRegisterFile> load_tensor_register_file;
  std::optional<OperationUnit> operation_unit;
  std::optional<GlobalAdderTree> global_adder_tree;
  std::optional<VectorRegisterFileUnit> vector_register_file_unit;
  std::optional<VectorEngine> vector_engine;
  std::optional<LocalVectorReduceTree> local_vector_reduce_tree;
  std::optional<CastCompaction> cast_compaction;
  std::optional<TransposeEngine> transpose_engine;
  CommitUnit commit_unit;
  npu_ir_common::BufferShape output_shape;
  bool gat_after_ve = false;
  ExecutionContext context;
  ContextId context_id;
  TensorRegisterFileWrite write_to_tensor_register_file;

  VL_OUT_OF_LINE(TensorUnit)
};
VL_RECORD(TensorUnit, "TensorUnit", fetch_sequencer, fetch_network, load_tensor_register_file, operation_unit,
          global_adder_tree, vector_register_file_unit, vector_engine, local_vector_reduce_tree, cast_compaction,
          transpose_engine, commit_unit, output_shape, gat_after_ve, context, context_id, write_to_tensor_register_file)
VL_JSON_FIELD_RULES(TensorUnit, base::json::defaulted("context_id"))

}  // namespace npu_ir
