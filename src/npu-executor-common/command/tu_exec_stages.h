// The stages a tensor-unit execution runs between its fetch and its commit, one function each,
// in the order of the pipeline, each taking its record and the stream. A stage this host does
// not model yet answers "not implemented: <stage>".
#pragma once

#include <cstdint>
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
struct FetchNetwork;
struct GlobalAdderTree;
struct LoadTensorRegisterFile;
struct TensorRegisterFileSequencer;
struct TransposeEngine;
struct VePass;
struct WriteToRegisterFile;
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
struct PassResults {
  std::optional<npu_ir_common::TensorLike> main;
  std::vector<npu_ir_common::TensorLike> vacc;
  std::optional<npu_ir_common::TensorLike> branch_log;
};

using StageResult = base::Result<npu_ir_common::TensorLike, base::Report>;

StageResult run_fetch_network(const npu_ir::FetchNetwork& network, const npu_ir_common::IrBuffer& fetched);
// Loads the tensor register file `trf` from `input` through the unit's own fetch and network.
base::Result<void, base::Report> run_load_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                               const npu_ir_common::IrBuffer& input,
                                                               npu_ir_common::IrBuffer& trf,
                                                               const npu_ir_common::IrBuffer* zero_points);
// A new register-file image of `stream` written through `write`.
base::Result<npu_ir_common::IrBuffer, base::Report> run_register_file_write(const npu_ir::WriteToRegisterFile& write,
                                                                           const npu_ir_common::IrBuffer& stream);
// The first `size` bytes of each row of `rows` into `output`, from row `offset` on at `stride`.
base::Result<void, base::Report> run_vector_register_file_rows(const npu_ir_common::IrBuffer& rows,
                                                               npu_ir_common::IrBuffer& output, uint64_t offset,
                                                               uint64_t stride, uint64_t size);
StageResult run_tensor_register_file_sequencer(const npu_ir::TensorRegisterFileSequencer& sequencer,
                                               const npu_ir_common::IrBuffer& trf);
StageResult run_feed_buffer(const npu_ir::FeedBuffer& feed_buffer, const npu_ir_common::IrBuffer& stream);
StageResult run_dot_product_engine(const npu_ir::DotProductEngine& engine, const npu_ir_common::IrBuffer& fed,
                                   const npu_ir_common::TensorLike& rows);
StageResult run_global_adder_tree(const npu_ir::GlobalAdderTree& tree, const npu_ir_common::IrBuffer& stream);
base::Result<PassResults, base::Report> run_ve_pass(const npu_ir::VePass& pass, const TuExecOperands& operands,
                                                    npu_ir_common::TensorLike stream);
StageResult run_cast_compaction(const npu_ir::CastCompaction& compaction, const npu_ir_common::IrBuffer& stream);
StageResult run_transpose_engine(const npu_ir::TransposeEngine& engine, const npu_ir_common::IrBuffer& stream);

}  // namespace npu_executor_common
