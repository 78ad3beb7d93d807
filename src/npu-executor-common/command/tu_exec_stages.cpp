#include "npu-executor-common/command/tu_exec_stages.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-executor-common/tu_stages/register_file_load.h"
#include "npu-ir/tu_commands/register_file_records.h"

namespace npu_executor_common {

namespace {

base::Report not_modelled(std::string_view stage) { return base::Report(fmt::format("not implemented: {}", stage)); }

}  // namespace

StageResult run_fetch_network(const npu_ir::FetchNetwork& network, const npu_ir_common::IrBuffer& fetched) {
  return calculate_fetch_network(network, fetched);
}

base::Result<void, base::Report> run_load_tensor_register_file(const npu_ir::LoadTensorRegisterFile&,
                                                               const npu_ir_common::IrBuffer&,
                                                               npu_ir_common::IrBuffer&,
                                                               const npu_ir_common::IrBuffer*) {
  return base::unexpected(not_modelled("tensor register file load"));
}

base::Result<npu_ir_common::IrBuffer, base::Report> run_register_file_write(const npu_ir::WriteToRegisterFile& write,
                                                                           const npu_ir_common::IrBuffer& stream) {
  return VL_TRY(write_register_file_from_buffer(write, stream, std::nullopt)).buffer;
}

base::Result<void, base::Report> run_vector_register_file_rows(const npu_ir_common::IrBuffer&,
                                                               npu_ir_common::IrBuffer&, uint64_t, uint64_t,
                                                               uint64_t) {
  return base::unexpected(not_modelled("vector register file rows"));
}

StageResult run_tensor_register_file_sequencer(const npu_ir::TensorRegisterFileSequencer&,
                                               const npu_ir_common::IrBuffer&) {
  return base::unexpected(not_modelled("tensor register file sequencer"));
}

StageResult run_feed_buffer(const npu_ir::FeedBuffer&, const npu_ir_common::IrBuffer&) {
  return base::unexpected(not_modelled("feed buffer"));
}

StageResult run_dot_product_engine(const npu_ir::DotProductEngine&, const npu_ir_common::IrBuffer&,
                                   const npu_ir_common::TensorLike&) {
  return base::unexpected(not_modelled("dot-product engine"));
}

StageResult run_global_adder_tree(const npu_ir::GlobalAdderTree&, const npu_ir_common::IrBuffer&) {
  return base::unexpected(not_modelled("global adder tree"));
}

base::Result<PassResults, base::Report> run_ve_pass(const npu_ir::VePass&, const TuExecOperands&,
                                                    npu_ir_common::TensorLike) {
  return base::unexpected(not_modelled("vector-engine pass"));
}

StageResult run_cast_compaction(const npu_ir::CastCompaction&, const npu_ir_common::IrBuffer&) {
  return base::unexpected(not_modelled("cast compaction"));
}

StageResult run_transpose_engine(const npu_ir::TransposeEngine&, const npu_ir_common::IrBuffer&) {
  return base::unexpected(not_modelled("transpose engine"));
}

}  // namespace npu_executor_common
