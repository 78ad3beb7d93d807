#include "npu-executor-common/command/tu_exec_stages.h"

#include <fmt/format.h>

#include <string_view>

namespace npu_executor_common {

namespace {

base::Report not_modelled(std::string_view stage) { return base::Report(fmt::format("not implemented: {}", stage)); }

}  // namespace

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
