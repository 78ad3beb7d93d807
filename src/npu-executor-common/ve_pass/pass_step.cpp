/*
 * Gathers the operand tensors of one pass, runs its nodes over the input and packs the results as
 * command outputs. The operands become a map keyed by register id and the input becomes the main
 * tensor of a frame, which the run then changes. The outputs are read back from that frame, so
 * they can be built only after the run has succeeded.
 */
#include "npu-executor-common/ve_pass/pass_step.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-executor-common/ve_pass/pass_state.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/valid_count_fetch.h"
#include "npu-ir/ve_pass/pass_lanes.h"
#include "npu-ir/ve_pass/pass_records.h"
#include "npu-ir/ve_pass/pass_shapes.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TensorLike;

// Register ids are positions in the index lists: the second entry of `vrfs` becomes VrfId 1. A
// Load branch later finds its tensor by this id, so reordering a list would bind the branches to
// other tensors.
base::Result<RhsOperandMap, base::Report> operand_map(VePassTensorSource source, const VePassOperandIndices& operands) {
  RhsOperandMap map;
  for (size_t i = 0; i < operands.scalar_reg_srams.size(); ++i) {
    const TensorLike* tensor = VL_TRY(source(operands.scalar_reg_srams[i]));
    map.emplace_back(npu_ir::ve_rhs_id::ScalarRegSram{npu_ir::ScalarRegSramId{i}}, *tensor);
  }
  for (size_t i = 0; i < operands.vrfs.size(); ++i) {
    const TensorLike* tensor = VL_TRY(source(operands.vrfs[i]));
    map.emplace_back(npu_ir::ve_rhs_id::Vrf{npu_ir::VrfId{i}}, *tensor);
  }
  if (operands.vacc) {
    const TensorLike* tensor = VL_TRY(source(*operands.vacc));
    map.emplace_back(npu_ir::ve_rhs_id::Vacc{npu_ir::VaccId{0}, npu_ir::RowId{0}}, *tensor);
  }
  return map;
}

// One filtered read is enough to set the flag for the whole pass, whatever the other cached
// branches do.
bool reads_cache_filtered(const npu_ir::VePass& pass) {
  for (const npu_ir::VePassNode& node : pass.nodes) {
    for (const npu_ir::VePassBranch& branch : node.branches) {
      if (!branch.operand) continue;
      const auto* cached = std::get_if<npu_ir::branch_operand::Cached>(&*branch.operand);
      if (cached != nullptr && cached->write_cache_filter) return true;
    }
  }
  return false;
}

// Only volumes are compared, so nodes that change the shape but keep the number of elements are
// accepted.
base::Result<void, base::Report> check_log_volume(const npu_ir::VePass& pass) {
  if (!std::holds_alternative<npu_ir::gen_branch::WithLog>(pass.gen_branch)) return {};
  const uint64_t input = VL_TRY(pass.input_shape.volume());
  const npu_ir_common::MultiShape output_shape = VL_TRY(npu_ir::output_shape(pass));
  const uint64_t output = VL_TRY(output_shape.volume());
  if (input == output) return {};
  return base::unexpected(base::Report(
      "TODO : VePass branch log calculation when shape changes (possibly Split/Concat, LocalReduce, Filter, ...)"));
}

}  // namespace

base::Result<npu_ir::CommandOutputTensors, base::Report> ve_pass_command_step(const npu_ir::VePass& pass,
                                                                              VePassTensorSource source,
                                                                              const VePassOperandIndices& operands,
                                                                              const TensorLike& input,
                                                                              bool simulate_valid_count) {
  RhsOperandMap rhs = VL_TRY(operand_map(source, operands));
  npu_ir_common::MultiShape view = pass.input_shape;
  VL_TRY(npu_ir::add_group_and_ve_way(view, pass.aug_branch));
  TensorLike main = input;
  // Both flags must be set. The sequencer is built from the input's own shape, not from the split
  // view made above.
  if (simulate_valid_count && pass.is_valid_count_simulated_by_branch) {
    const std::optional<npu_ir_common::MultiShape> shape = input.shape.to_multi_shape();
    if (!shape) return base::unexpected(base::Report("failed to get MultiShape"));
    const npu_ir::ValidCountFetchSequencer sequencer =
        VL_TRY(npu_ir::valid_count_fetch_sequencer(pass, nullptr, *shape, input.element_type));
    main = VL_TRY(calculate_fetch_sequencer(sequencer.fetch, std::span(&input.buffer, 1), nullptr));
  }
  // The view is assigned only here because the fetch replaces `main` as a whole, its shape
  // included.
  main.shape = std::move(view);
  std::optional<TensorLike> branch_log;
  if (operands.branch_log) branch_log = *VL_TRY(source(*operands.branch_log));
  VL_TRY(check_log_volume(pass));
  VePassFrame frame = VePassFrame{}.with_main(std::move(main)).with_branch_log(std::move(branch_log));
  VePassState state = VL_TRY(new_ve_pass_state(std::move(frame), std::move(rhs), pass.is_split_concat_noop,
                                               pass.cache_shape, pass.cache_element_type, reads_cache_filtered(pass),
                                               pass.is_valid_count_simulated_by_branch));
  const npu_ir_common::IrBuffer codes =
      VL_TRY(run_ve_pass(state, pass.gen_branch, pass.aug_branch, pass.original_shape, pass.nodes));
  npu_ir::CommandOutputTensors outputs;
  const npu_ir::FinalWrite final_write = npu_ir::final_write(pass);
  if (final_write == npu_ir::FinalWrite::None || final_write == npu_ir::FinalWrite::WriteVrf) {
    // Copied rather than moved, since the log below still takes its shape from the frame's main
    // tensor. Any other final write leaves the main output empty.
    outputs.main_output = state.frame.main;
    outputs.main_output->buffer_type =
        final_write == npu_ir::FinalWrite::WriteVrf ? npu_ir_common::BufferType::Vrf : npu_ir_common::BufferType::Sram;
  }
  if (pass.write_log) {
    // The shape is the one after the run, to match the final codes. They come back packed two a
    // byte, which suits a four-bit element type: 64 elements take 32 bytes.
    TensorLike log(state.frame.main.shape, npu_ir_common::ElementKind::RawInt4);
    log.buffer_type = npu_ir_common::BufferType::Vrf;
    VL_TRY(log.set_buffer(codes));
    outputs.branch_log_output = std::move(log);
  }
  return outputs;
}

}  // namespace npu_executor_common
