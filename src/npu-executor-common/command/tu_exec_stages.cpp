/*
 * Forwards each pipeline stage to its implementation, so that code using the stages needs only
 * forward declarations of their records and not every stage's header. Most functions pass their
 * arguments and result through unchanged. The vector-engine pass is the exception: it adapts the
 * execution's operands to the pass's interface and repacks its results.
 */
#include "npu-executor-common/command/tu_exec_stages.h"

#include "npu-executor-common/tu_stages/cast_compaction.h"
#include "npu-executor-common/tu_stages/dot_product_engine.h"
#include "npu-executor-common/tu_stages/feed_buffer.h"
#include "npu-executor-common/tu_stages/global_adder_tree.h"
#include "npu-executor-common/tu_stages/tensor_register_file_sequencer.h"
#include "npu-executor-common/tu_stages/transpose_engine.h"
#include "npu-executor-common/ve_pass/pass_step.h"
#include "npu-ir/tu_commands/command.h"

namespace npu_executor_common {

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

base::Result<PassStepOutputs, base::Report> run_ve_pass(const npu_ir::VePass& pass, const TuExecOperands& operands,
                                                        npu_ir_common::TensorLike stream) {
  // Resolves an operand's index in the graph's tensors when the pass asks for it. It captures
  // operands by reference, so it must not be kept beyond this call.
  const auto source = [&](npu_ir_common::TensorIndex index) { return operands.tensors.get(index); };
  // The braced operands are matched by position: scalar registers, vector register files,
  // accumulator, branch log.
  npu_ir::CommandOutputTensors outputs = VL_TRY(ve_pass_command_step(
      pass, source, {operands.ve_rhs_scalar_reg_srams, operands.ve_rhs_vrfs, operands.ve_rhs_vacc, operands.branch_log},
      stream, false));
  // Also positional, in the field order of PassStepOutputs; moving the members hands over the
  // tensors instead of copying them.
  return PassStepOutputs{std::move(outputs.main_output), std::move(outputs.vacc_outputs),
                         std::move(outputs.branch_log_output)};
}

StageResult run_cast_compaction(const npu_ir::CastCompaction& compaction, const npu_ir_common::IrBuffer& stream) {
  return calculate_cast_compaction(compaction, stream);
}

StageResult run_transpose_engine(const npu_ir::TransposeEngine& engine, const npu_ir_common::IrBuffer& stream) {
  return calculate_transpose_engine(engine, stream);
}

}  // namespace npu_executor_common
