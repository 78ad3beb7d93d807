/*
 * Evaluates the passes strictly in index order over one Chain, because each pass may name results
 * of those before it. calculate_low_level_ve_pass_ops fills the working table, masks the inputs
 * and calls run_pass for each pass; run_pass resolves operands to table indices, prepares the main
 * input, executes the step and files the results where later passes look for them. Masking goes
 * through mask_pass_operand for both inputs and intermediate results. The tensor finally found
 * under the output index is what gets written back.
 */
#include "npu-executor-common/ve_pass/low_level_ve_pass_ops.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "npu-executor-common/internal/tensor_lookups.h"
#include "npu-executor-common/primitive/last_mask.h"
#include "npu-executor-common/routines/ve_pass_operands.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/ve_pass/operand_mask.h"
#include "npu-executor-common/ve_pass/pass_step.h"
#include "npu-executor-common/ve_pass/write_back.h"
#include "npu-ir-common/access/multi_shape_array_view.h"
#include "npu-ir-common/access/tensor_reshape_layout.h"
#include "npu-ir/operators/operator.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/ve_pass/pass_records.h"

namespace npu_executor_common {

namespace {

using npu_ir::ValueSource;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using Buffer = base::Result<npu_ir_common::IrBuffer, base::Report>;

// The right-hand operands' conversion; a kind without an evaluation type is a broken invariant
// of the compiled passes.
const auto to_evaluation = [](TensorLike& tensor) {
  // Failure stops the run here, whereas main_input returns the same conversion's error to its
  // caller.
  auto converted = to_evaluation_type(tensor);
  if (!converted) base::panic(converted.error().message());
};

// The table holds the tensors, and the other members only lead to indices in it. Results are filed
// under the position of the pass that made them. Of three passes, pass 0 may leave an SRAM result
// and pass 1 a VRF one; pass 2 can then read the first as its main operand and the second on the
// right-hand side, and its own result goes under the output index.
struct Chain {
  TensorTable work;
  MaskedOperands masked;
  PassResults sram_results;
  PassResults operand_results;
  PassResults branch_logs;
};

// An operand the operator masks is replaced, in every later resolution, by its masked copy.
base::Result<void, base::Report> mask_pass_operand(Chain& chain, const npu_ir::VeMultiPass& inner,
                                                   const ValueSource& source, TensorIndex index) {
  // Without a mask nothing is recorded, and the source keeps resolving to its ordinary tensor.
  const npu_ir_common::TaggedShape* valid = inner.mask_operand(source);
  if (valid == nullptr) return {};
  // Masking works on a copy, so the tensor under the original index stays unmasked.
  TensorLike tensor = *VL_TRY(get_or_error(chain.work, index.value));
  if (!tensor.shape.to_multi_shape()) return base::unexpected(base::Report("failed to get MultiShape"));
  // An empty plan skips the masking but still registers the copy, which then equals the original.
  const std::optional<npu_ir_common::PadInfo> plan = VL_TRY(ve_pass_mask_plan(*valid, tensor.shape));
  if (plan) tensor = VL_TRY(calculate_low_level_last_mask(std::move(tensor), *plan));
  const TensorIndex masked = VL_TRY(insert_fresh_tensor(chain.work, std::move(tensor)));
  // Each source has at most one entry, so a repeated source has its index replaced rather than
  // gaining a second one.
  const auto earlier = std::ranges::find(chain.masked, source, &MaskedOperands::value_type::first);
  if (earlier != chain.masked.end()) {
    earlier->second = masked;
  } else {
    chain.masked.emplace_back(source, masked);
  }
  return {};
}

// The conversion is applied to a copy, leaving the table's tensor in its own type for other
// readers. The view maps the pass's input shape onto the operand's shape, and the copy follows
// that mapping.
base::Result<TensorLike, base::Report> main_input(const Chain& chain, TensorIndex lhs, const npu_ir::VePass& pass) {
  TensorLike operand = *VL_TRY(get_or_error(chain.work, lhs.value));
  VL_TRY(to_evaluation_type(operand));
  const std::optional<npu_ir_common::MultiShape> operand_shape = operand.shape.to_multi_shape();
  if (!operand_shape) return base::unexpected(base::Report("cannot convert into multishape"));
  npu_ir_common::MultiShape input_shape = pass.input_shape;
  input_shape.validate();
  const npu_ir_common::MultiShapeArrayView view =
      VL_TRY(npu_ir_common::MultiShapeArrayView::from_shapes(input_shape, {{*operand_shape, false}}))
          .with_element_type(pass.input_element_type);
  TensorLike laid(std::move(input_shape), pass.input_element_type);
  // The buffer must start zeroed because the copy writes only the positions that the operand
  // covers.
  VL_TRY(laid.allocate_zeroed());
  VL_TRY(view.copy(laid.buffer, operand.buffer));
  return laid;
}

base::Result<void, base::Report> run_pass(Chain& chain, const npu_ir::op::LowLevelVePassOps& op, uint64_t i) {
  const npu_ir::VePassWithContext& context = op.inner.pass_contexts[i];
  // Only SRAM results are offered here, so a result kept solely for the right-hand side cannot
  // become a main operand.
  const TensorIndex lhs = VL_TRY(resolve_pass_operand(context.lhs, op.inputs, chain.sram_results, chain.masked));
  const std::vector<TensorIndex> vrfs = VL_TRY(resolve_ve_pass_operands(
      context.rhs_map.vrfs, RhsList::Vrf, op.inputs, chain.operand_results, chain.masked, chain.work, to_evaluation));
  const std::vector<TensorIndex> scalar_reg_srams =
      VL_TRY(resolve_ve_pass_operands(context.rhs_map.scalar_reg_srams, RhsList::ScalarRegSram, op.inputs,
                                      chain.operand_results, chain.masked, chain.work, to_evaluation));
  std::optional<TensorIndex> branch_log;
  if (context.branch_log) {
    branch_log = VL_TRY(resolve_pass_operand(*context.branch_log, op.inputs, chain.branch_logs, chain.masked));
  }
  const TensorLike input = VL_TRY(main_input(chain, lhs, context.ve_pass));
  const auto source = [&](TensorIndex index) { return get_or_error(chain.work, index.value); };
  npu_ir::CommandOutputTensors outputs = VL_TRY(
      ve_pass_command_step(context.ve_pass, source, {scalar_reg_srams, vrfs, std::nullopt, branch_log}, input, true));
  // The log is filed before the main output is examined, so a pass that yields no main output can
  // still supply a log to later passes.
  if (outputs.branch_log_output) {
    TensorLike log = std::move(*outputs.branch_log_output);
    auto buffer_shape = log.shape.to_buffer_shape();
    if (!buffer_shape) base::panic(buffer_shape.error().message());
    log.shape = std::move(*buffer_shape);
    chain.branch_logs[i] = VL_TRY(insert_fresh_tensor(chain.work, std::move(log)));
  }
  if (!outputs.main_output) return {};
  TensorLike result = std::move(*outputs.main_output);
  // The last result skips the reordering and masking below, as no later pass reads it.
  if (i + 1 == op.inner.pass_contexts.size()) {
    chain.work.insert_or_assign(op.output.value, std::move(result));
    return {};
  }
  // A VRF result is entered among the right-hand operands only, and neither output_shape nor the
  // operator's mask is applied to it.
  if (result.buffer_type == npu_ir_common::BufferType::Vrf) {
    chain.operand_results[i] = VL_TRY(insert_fresh_tensor(chain.work, std::move(result)));
    return {};
  }
  // Reordering comes before the insertion, so later passes and the masked copy both see the
  // requested axis order.
  if (context.output_shape) VL_TRY(npu_ir_common::permute_to_shape(result, *context.output_shape));
  const TensorIndex stored = VL_TRY(insert_fresh_tensor(chain.work, std::move(result)));
  chain.sram_results[i] = stored;
  chain.operand_results[i] = stored;
  // Pass results are masked under the key Internal with the pass index, and inputs under External
  // with their position, so input 0 and pass 0 do not collide.
  return mask_pass_operand(chain, op.inner, npu_ir::value_source::Internal{i}, stored);
}

}  // namespace

Buffer calculate_low_level_ve_pass_ops(const npu_ir::op::LowLevelVePassOps& op,
                                       const npu_ir_common::TensorLikeMap& tensors) {
  // Looking the output up first makes a missing one fail before any pass runs.
  const TensorLike& output = *VL_TRY(tensors.get(op.output));
  Chain chain;
  VL_TRY(copy_into_table(tensors, op.inputs, chain.work));
  // Masks belong to input positions, not tensors, so a tensor listed twice may be masked
  // differently at each position.
  for (uint64_t n = 0; n < op.inputs.size(); ++n)
    VL_TRY(mask_pass_operand(chain, op.inner, npu_ir::value_source::External{n}, op.inputs[n]));
  for (uint64_t i = 0; i < op.inner.pass_contexts.size(); ++i) VL_TRY(run_pass(chain, op, i));
  TensorLike result = *VL_TRY(get_or_error(chain.work, op.output.value));
  return write_ve_pass_result(std::move(result), output);
}

}  // namespace npu_executor_common
