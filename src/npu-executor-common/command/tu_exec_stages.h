// The stages a tensor-unit execution runs between its fetch network and its commit, one
// function each, in the order of the pipeline, each taking its record and the stream.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_ir {
struct CastCompaction;
struct DotProductEngine;
struct FeedBuffer;
struct GlobalAdderTree;
struct TensorRegisterFileSequencer;
struct TransposeEngine;
struct VePass;
}  // namespace npu_ir

namespace npu_executor_common {

// What an execution reads beside its SRAM inputs: the graph's tensors the vector-engine pass
// takes its operands from, and the register-file and zero-point buffers (null when absent).
struct TuExecOperands {
  const npu_ir_common::TensorLikeMap& tensors;
  std::span<const npu_ir_common::TensorIndex> ve_rhs_scalar_reg_srams;
  std::span<const npu_ir_common::TensorIndex> ve_rhs_vrfs;
  std::optional<npu_ir_common::TensorIndex> ve_rhs_vacc;
  std::optional<npu_ir_common::TensorIndex> branch_log;
  const npu_ir_common::IrBuffer* trf = nullptr;
  const npu_ir_common::IrBuffer* zero_points = nullptr;
};

// The results of the vector-engine pass: its main result, the accumulators' and the branch log.
struct PassStepOutputs {
  std::optional<npu_ir_common::TensorLike> main;
  std::vector<npu_ir_common::TensorLike> vacc;
  std::optional<npu_ir_common::TensorLike> branch_log;
};

using StageResult = base::Result<npu_ir_common::TensorLike, base::Report>;

StageResult run_tensor_register_file_sequencer(const npu_ir::TensorRegisterFileSequencer& sequencer,
                                               const npu_ir_common::IrBuffer& trf);
StageResult run_feed_buffer(const npu_ir::FeedBuffer& feed_buffer, const npu_ir_common::IrBuffer& stream);
StageResult run_dot_product_engine(const npu_ir::DotProductEngine& engine, const npu_ir_common::IrBuffer& fed,
                                   const npu_ir_common::TensorLike& rows);
StageResult run_global_adder_tree(const npu_ir::GlobalAdderTree& tree, const npu_ir_common::IrBuffer& stream);
base::Result<PassStepOutputs, base::Report> run_ve_pass(const npu_ir::VePass& pass, const TuExecOperands& operands,
                                                        npu_ir_common::TensorLike stream);
StageResult run_cast_compaction(const npu_ir::CastCompaction& compaction, const npu_ir_common::IrBuffer& stream);
StageResult run_transpose_engine(const npu_ir::TransposeEngine& engine, const npu_ir_common::IrBuffer& stream);

}  // namespace npu_executor_common
