#include "npu-executor-common/command/tu_exec_stages.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "npu-executor-common/tu_stages/cast_compaction.h"
#include "npu-executor-common/tu_stages/dot_product_engine.h"
#include "npu-executor-common/tu_stages/feed_buffer.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-executor-common/tu_stages/global_adder_tree.h"
#include "npu-executor-common/tu_stages/register_file_load.h"
#include "npu-executor-common/tu_stages/tensor_register_file_load.h"
#include "npu-executor-common/tu_stages/tensor_register_file_sequencer.h"
#include "npu-executor-common/tu_stages/transpose_engine.h"
#include "npu-ir/tu_commands/register_file_records.h"

namespace npu_executor_common {

namespace {

base::Report not_modelled(std::string_view stage) { return base::Report(fmt::format("not implemented: {}", stage)); }

}  // namespace

StageResult run_fetch_network(const npu_ir::FetchNetwork& network, const npu_ir_common::IrBuffer& fetched) {
  return calculate_fetch_network(network, fetched);
}

base::Result<void, base::Report> run_load_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                               const npu_ir_common::IrBuffer& input,
                                                               npu_ir_common::IrBuffer& trf,
                                                               const npu_ir_common::IrBuffer* zero_points) {
  return calculate_load_tensor_register_file(load, input, trf, zero_points);
}

base::Result<npu_ir_common::IrBuffer, base::Report> run_register_file_write(const npu_ir::WriteToRegisterFile& write,
                                                                            const npu_ir_common::IrBuffer& stream) {
  return VL_TRY(write_register_file_from_buffer(write, stream, std::nullopt)).buffer;
}

base::Result<void, base::Report> run_vector_register_file_rows(const npu_ir_common::IrBuffer&, npu_ir_common::IrBuffer&,
                                                               uint64_t, uint64_t, uint64_t) {
  return base::unexpected(not_modelled("vector register file rows"));
}

StageResult run_tensor_register_file_sequencer(const npu_ir::TensorRegisterFileSequencer& sequencer,
                                               const npu_ir_common::IrBuffer& trf) {
  return calculate_tensor_register_file_sequencer(sequencer, trf);
}

StageResult run_feed_buffer(const npu_ir::FeedBuffer& feed_buffer, const npu_ir_common::IrBuffer& stream) {
  return calculate_feed_buffer(feed_buffer, stream);
}

StageResult run_dot_product_engine(const npu_ir::DotProductEngine& engine, const npu_ir_common::IrBuffer& fed,
                                   const npu_ir_common::TensorLike& rows) {
  return calculate_dot_product_engine(engine, fed, rows);
}

StageResult run_global_adder_tree(const npu_ir::GlobalAdderTree& tree, const npu_ir_common::IrBuffer& stream) {
  return calculate_global_adder_tree(tree, stream);
}

base::Result<PassResults, base::Report> run_ve_pass(const npu_ir::VePass&, const TuExecOperands&,
                                                    npu_ir_common::TensorLike) {
  return base::unexpected(not_modelled("vector-engine pass"));
}

StageResult run_cast_compaction(const npu_ir::CastCompaction& compaction, const npu_ir_common::IrBuffer& stream) {
  return calculate_cast_compaction(compaction, stream);
}

StageResult run_transpose_engine(const npu_ir::TransposeEngine& engine, const npu_ir_common::IrBuffer& stream) {
  return calculate_transpose_engine(engine, stream);
}

}  // namespace npu_executor_common
