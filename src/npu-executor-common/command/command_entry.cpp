/*
 * Runs one command against a map of tensors and gives back the buffers of its outputs, leaving the
 * map itself unwritten. The output indices fix the order of the slots; each slot is allocated at
 * its tensor's declared size, the first is filled from the shared input if there is one, and a
 * visitor then runs the calculation for the command's kind on those slots. The filling has to come
 * before the visit, so that the calculation starts from the shared bytes. Failures take two forms:
 * a report returned to the caller, or a panic where a precondition of the command does not hold.
 */
#include "npu-executor-common/command/command_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/command/parallel_memset.h"
#include "npu-executor-common/command/store_commands.h"
#include "npu-executor-common/command/tu_exec.h"
#include "npu-executor-common/kernels/concatenation.h"
#include "npu-executor-common/layout/strided_region_copy.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using Slots = base::Result<std::vector<IrBuffer>, base::Report>;

// The buffer of a tensor the command cannot run without.
const IrBuffer& required_buffer(const TensorLikeMap& tensors, TensorIndex index) {
  // A failed lookup panics here, while the inputs and outputs looked up in
  // `calculate_morvanth_command` return theirs as a report. The reference points into the map's
  // own tensor, so it must not outlive the map.
  const base::Result<const TensorLike*, base::Report> tensor = tensors.get(index);
  if (!tensor) base::panic_unwrap_err(base::debug_string(tensor.error()));
  return (*tensor)->buffer;
}

// Bytes lo..hi of each slice's share of the shared tensor go to lo + D..hi + D of the slice's
// share of the first slot, D = 8 x offset.
base::Result<void, base::Report> prefill(const IrBuffer& shared, int64_t offset, std::vector<IrBuffer>& slots) {
  const uint64_t slices = npu_config::global_config().num_slices_per_execution();
  if (slices == 0) base::panic_divide_by_zero();
  if (slots.empty()) base::panic_index_out_of_bounds("0", "0");
  IrBuffer& output = slots.front();
  // Both buffers must split evenly over the slices, since each slice's start is its number times
  // the share.
  if (shared.len() % slices != 0 || output.len() % slices != 0) base::panic_unwrap_none();
  // An offset of 2^60 is already too large: 8 times it is 2^63, one past the largest int64.
  const std::optional<int64_t> shift = base::checked_mul(offset, int64_t{8});
  if (!shift) return base::unexpected(base::Report(fmt::format("the shared input offset {} passes 64 bits", offset)));
  // The bounds in 128 bits: a shift near the ends of the 64-bit range must not wrap.
  using Wide = __int128;
  const Wide shared_part = shared.len() / slices;
  const Wide output_part = output.len() / slices;
  // The range is clipped at both ends, so a negative shift drops the head of each share and a
  // positive one its tail. With 2 slices, 64 bytes in each buffer and offset 2, the shift is 16
  // and lo..hi is 0..16; slice 1 copies bytes 32..48 to 48..64. With offset -1, lo is 8, and bytes
  // 8..32 of a share land at 0..24.
  const Wide lo = std::max<Wide>(-Wide{*shift}, 0);
  const Wide hi = std::min<Wide>(output_part - *shift, shared_part);
  // A shift that moves the whole share out of range, such as 32 on an output share of 32 bytes,
  // copies nothing and still succeeds.
  if (lo >= hi) return {};
  for (uint64_t slice = 0; slice < slices; ++slice) {
    // Neither position can be negative: lo is at least 0 and at least minus the shift.
    const auto from = static_cast<uint64_t>(slice * shared_part + lo);
    const auto to = static_cast<uint64_t>(slice * output_part + lo + *shift);
    output.copy_from(shared, from, static_cast<uint64_t>(hi - lo), to);
  }
  return {};
}

// Checked indexing: a command given too few inputs or slots panics with the list's length and the
// index.
template <class T>
const T& at(const std::vector<T>& list, std::size_t k) {
  if (k >= list.size()) base::panic_index_out_of_bounds(std::to_string(list.size()), std::to_string(k));
  return list[k];
}
template <class T>
T& at(std::vector<T>& list, std::size_t k) {
  if (k >= list.size()) base::panic_index_out_of_bounds(std::to_string(list.size()), std::to_string(k));
  return list[k];
}

// The arms of the kinds, each given the inputs and the slots.
struct Arms {
  const TensorLikeMap& tensors;
  const npu_ir::CommandContext& context;
  const std::vector<IrBuffer>& inputs;
  std::vector<IrBuffer>& slots;
  // Null when the context names no such tensor; the same holds for `zero_points`.
  const IrBuffer* trf;
  const IrBuffer* zero_points;

  base::Result<void, base::Report> operator()(const npu_ir::command::TuExec& command) const {
    // Two executions with a main output and one vacc output make two slots and stop here; with one
    // slot and no shared input they go on.
    if (command.inner.num_exec > 1 && (context.shared_input || slots.size() > 1)) {
      base::panic("not yet implemented: multiple exec with Vrf/VAcc output or shared_input");
    }
    const npu_ir::CommandOutputTensors descriptions = VL_TRY(command.inner.output_tensors());
    const TuExecOperands operands{
        tensors,    context.ve_rhs_scalar_reg_srams, context.ve_rhs_vrfs, context.ve_rhs_vacc, context.branch_log, trf,
        zero_points};
    return calculate_tu_exec(operands, inputs, slots, command.inner, descriptions.tensors());
  }
  base::Result<void, base::Report> operator()(const npu_ir::command::StoTrf& command) const {
    // No slot at all is refused here too, as a report and not as the panic of `at`.
    if (slots.size() != 1) return base::unexpected(base::Report("only one output allowed for trf output"));
    return calculate_sto_trf(at(inputs, 0), slots.front(), zero_points, command.inner);
  }
  base::Result<void, base::Report> operator()(const npu_ir::command::StoVrf& command) const {
    return calculate_sto_vrf(command.inner, inputs, at(slots, 0));
  }
  base::Result<void, base::Report> operator()(const npu_ir::command::StoTab& command) const {
    const IrBuffer& input = at(inputs, 0);
    return calculate_sto_tab(input, at(slots, 0), command.inner);
  }
  base::Result<void, base::Report> operator()(const npu_ir::command::ParallelCopy& command) const {
    const IrBuffer& input = at(inputs, 0);
    IrBuffer& output = at(slots, 0);
    const uint64_t blocks = npu_config::global_config().num_clusters_per_execution();
    if (command.inner.size() != blocks) {
      base::panic(
          fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", blocks, command.inner.size()));
    }
    // An empty entry leaves its block's part of the output untouched, but still counts: k stays
    // the block's position in the list.
    for (std::size_t k = 0; k < command.inner.size(); ++k) {
      if (command.inner[k]) VL_TRY(calculate_parallel_copy(*command.inner[k], input, output, k));
    }
    return {};
  }
  base::Result<void, base::Report> operator()(const npu_ir::command::ParallelMemSet& command) const {
    TensorLike working = VL_TRY(npu_ir::Command(command).source_tensor());
    IrBuffer& output = at(slots, 0);
    // The working tensor takes the slot's buffer, so what `prefill` wrote there is what the memset
    // starts from.
    VL_TRY(working.set_buffer(output));
    output = std::move(VL_TRY(calculate_parallel_memset(std::move(working), command.inner))).into_buffer();
    return {};
  }
  base::Result<void, base::Report> operator()(const npu_ir::command::Concat& command) const {
    std::vector<TensorLike> parts;
    parts.reserve(context.sram_inputs.size());
    // Whole tensors are looked up again because `inputs` holds buffers alone, without shapes or
    // element types.
    for (const TensorIndex index : context.sram_inputs) parts.push_back(*VL_TRY(tensors.get(index)));
    TensorLike joined = VL_TRY(calculate_concatenation(parts, command.inner.output_shape, command.inner.element_type,
                                                       command.inner.axis.value));
    // The slot is replaced, not written into, so its size is now that of the joined tensor.
    at(slots, 0) = std::move(joined).into_buffer();
    return {};
  }
  base::Result<void, base::Report> operator()(const npu_ir::command::Void&) const {
    return base::unexpected(
        base::Report("Void command shall not be translated. This is only for testing scheduling and allocation."));
  }
};

}  // namespace

// The order is a contract: the returned buffers follow it, and the arms take slot 0 as their
// output. Without a main output, vacc outputs 5 and 6 and branch log 9 give 5, 6, 9, and slot 0
// belongs to 5.
std::vector<TensorIndex> output_slot_indices(const npu_ir::CommandOutputs& outputs) {
  std::vector<TensorIndex> indices;
  if (outputs.main_output) indices.push_back(*outputs.main_output);
  indices.insert(indices.end(), outputs.vacc_outputs.begin(), outputs.vacc_outputs.end());
  if (outputs.branch_log_output) indices.push_back(*outputs.branch_log_output);
  return indices;
}

Slots calculate_morvanth_command(const TensorLikeMap& tensors, const npu_ir::Command& command,
                                 const npu_ir::CommandContext& context, const npu_ir::CommandOutputs& outputs) {
  std::vector<IrBuffer> inputs;
  inputs.reserve(context.sram_inputs.size());
  for (const TensorIndex index : context.sram_inputs) inputs.push_back(VL_TRY(tensors.get(index))->buffer);
  const IrBuffer* trf = context.trf ? &required_buffer(tensors, *context.trf) : nullptr;
  const IrBuffer* zero_points = context.zero_points ? &required_buffer(tensors, *context.zero_points) : nullptr;
  std::vector<IrBuffer> slots;
  for (const TensorIndex index : output_slot_indices(outputs)) {
    const TensorLike* output = VL_TRY(tensors.get(index));
    slots.push_back(IrBuffer::allocate(VL_TRY(output->shape.calculation_size_in_bytes(output->element_type))));
  }
  if (context.shared_input) {
    VL_TRY(prefill(required_buffer(tensors, context.shared_input->inner), context.shared_input->offset.inner, slots));
  }
  // The visit needs an arm for each kind the variant holds; a kind without one does not compile.
  VL_TRY(std::visit(Arms{tensors, context, inputs, slots, trf, zero_points},
                    static_cast<const npu_ir::Command::variant&>(command)));
  return slots;
}

}  // namespace npu_executor_common
