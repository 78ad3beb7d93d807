#include "npu-executor-common/command/tu_exec_stages.h"

#include <fmt/format.h>

#include <string_view>

#include "npu-executor-common/ve_pass/pass_step.h"
#include "npu-ir/tu_commands/command.h"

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

base::Result<PassStepOutputs, base::Report> run_ve_pass(const npu_ir::VePass& pass, const TuExecOperands& operands,
                                                    npu_ir_common::TensorLike stream) {
  const auto source = [&](npu_ir_common::TensorIndex index) { return operands.tensors.get(index); };
  npu_ir::CommandOutputTensors outputs = VL_TRY(ve_pass_command_step(
      pass, source, {operands.ve_rhs_scalar_reg_srams, operands.ve_rhs_vrfs, operands.ve_rhs_vacc, operands.branch_log},
      stream, false));
  return PassStepOutputs{std::move(outputs.main_output), std::move(outputs.vacc_outputs),
                     std::move(outputs.branch_log_output)};
}

StageResult run_cast_compaction(const npu_ir::CastCompaction&, const npu_ir_common::IrBuffer&) {
  return base::unexpected(not_modelled("cast compaction"));
}

StageResult run_transpose_engine(const npu_ir::TransposeEngine&, const npu_ir_common::IrBuffer&) {
  return base::unexpected(not_modelled("transpose engine"));
}

}  // namespace npu_executor_common
