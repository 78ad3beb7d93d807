/*
 * Runs one tensor-unit command by picking a path from its commit target and pushing a fetched
 * stream through it. The chain path hands a single stream value from stage to stage, each optional
 * stage replacing it, until the commit unit writes the first slot; register-file targets without a
 * pass leave before that chain. A stage error returns at once through VL_TRY, so later stages
 * don't run. Repeated commands go through the same single-execution code on split inputs and are
 * merged afterwards, which needs every execution to have succeeded.
 */
#include "npu-executor-common/command/tu_exec.h"

#include <fmt/format.h>
#include <oneapi/tbb/parallel_invoke.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-executor-common/command/exec_repetition.h"
#include "npu-executor-common/command/store_commands.h"
#include "npu-executor-common/tu_stages/commit_unit.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-executor-common/tu_stages/register_file_load.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/fetch_output.h"
#include "npu-ir/tu_commands/register_file_write.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using Done = base::Result<void, base::Report>;
namespace commit_to = npu_ir::commit_to;

base::Report refusal(const char* text) { return base::Report(text); }

// An empty slot list stops the program instead of yielding an error, so callers that want an error
// must test the count first, as calculate_tu_exec_once does.
IrBuffer& first_slot(std::vector<IrBuffer>& outputs) {
  if (outputs.empty()) base::panic_index_out_of_bounds("0", "0");
  return outputs.front();
}
const IrBuffer& first_input(std::span<const IrBuffer> inputs) {
  if (inputs.empty()) base::panic_index_out_of_bounds("0", "0");
  return inputs.front();
}

// The fetch unit: the sequencer over every input, then the network.
StageResult fetched(const TuExecOperands& operands, std::span<const IrBuffer> inputs, const npu_ir::FetchUnit& unit) {
  // Zero points enter at the sequencer only; the network sees just the sequenced buffer, not the
  // tensor's shape or type.
  const TensorLike sequenced =
      VL_TRY(calculate_fetch_sequencer_common(unit.fetch_sequencer, inputs, operands.zero_points));
  return calculate_fetch_network(unit.fetch_network, sequenced.buffer);
}

// The register-file sequencer and the feed buffer as the two halves of one fork-join; both run
// to the end, and the feed buffer's error comes first.
StageResult operation_unit(const TuExecOperands& operands, const npu_ir::OperationUnit& unit, const IrBuffer& stream) {
  // Tested before the fork, because the first branch dereferences the pointer.
  if (operands.trf == nullptr) return base::unexpected(refusal("no trf tensor"));
  // Each branch fills its own optional, so the two tasks write no common object. parallel_invoke
  // returns once both have finished, which is why both can be dereferenced below without a test.
  std::optional<StageResult> rows;
  std::optional<StageResult> fed;
  tbb::parallel_invoke(
      [&] { rows.emplace(run_tensor_register_file_sequencer(unit.tensor_register_file_sequencer, *operands.trf)); },
      [&] { fed.emplace(run_feed_buffer(unit.feed_buffer, stream)); });
  // A fixed order of tests makes the reported error independent of which branch finishes first.
  if (!*fed) return base::unexpected(std::move(fed->error()));
  if (!*rows) return base::unexpected(std::move(rows->error()));
  return run_dot_product_engine(unit.dot_product_engine, (*fed)->buffer, **rows);
}

// Builds one load record from the command's fetch stages and the target's write, then leaves the
// fetching to calculate_load_tensor_register_file; nothing is fetched here.
Done load_tensor_register_file(const TuExecOperands& operands, std::span<const IrBuffer> inputs,
                               std::vector<IrBuffer>& outputs, const npu_ir::CommandTuExec& command,
                               const commit_to::Trf& target) {
  // calculate_tu_exec passes the command on unchanged for each execution, so num_exec is still
  // above 1 here for a repeated command and the first execution is refused.
  if (command.num_exec != 1) {
    return base::unexpected(refusal("WriteToTrf can't be split by modifying input/output projection"));
  }
  const npu_ir::FetchSequencer* base = VL_TRY(npu_ir::as_base(command.fetch_unit.fetch_sequencer));
  const npu_ir::WriteToTensorRegisterFile& write = target.write_to_tensor_register_file;
  npu_ir::LoadTensorRegisterFile load;
  load.load_register_file = {*base, command.fetch_unit.fetch_network, write.write_to_register_file, std::nullopt};
  load.output_shape = write.output_shape;
  load.mac_rows_axes = {{npu_ir_common::AxisTag::new_label("mac_rows"), write.mac_rows}};
  load.execution_context = command.context;
  // Guards outputs.front() below. A missing input, by contrast, stops in first_input.
  if (outputs.size() != 1) return base::unexpected(refusal("only one output allowed for trf output"));
  return calculate_load_tensor_register_file(load, first_input(inputs), outputs.front(), operands.zero_points);
}

// The fetch written into a fresh vector register file, whose rows go to the slot.
Done commit_to_vrf(const TuExecOperands& operands, std::span<const IrBuffer> inputs, std::vector<IrBuffer>& outputs,
                   const npu_ir::CommandTuExec& command) {
  const auto* target = std::get_if<commit_to::Vrf>(&command.commit_to);
  // The one caller has already tested that the target is a Vrf, so any other target here is a
  // programming error.
  if (target == nullptr) base::panic_unreachable();
  const npu_ir::WriteToVectorRegisterFile& vrf = target->write_to_vector_register_file;
  const TensorLike stream = VL_TRY(fetched(operands, inputs, command.fetch_unit));
  // rf_size includes the bytes before data_offset: 256 with an offset of 32 leaves 224 bytes to
  // write. The checked subtraction turns an offset beyond rf_size into an error instead of a huge
  // wrapped size.
  const std::optional<uint64_t> size = base::checked_sub(vrf.rf_size, vrf.data_offset);
  if (!size) {
    return base::unexpected(base::Report(
        fmt::format("a vector register file write of {} bytes from offset {}", vrf.rf_size, vrf.data_offset)));
  }
  npu_ir::WriteToRegisterFile fields;
  fields.register_file_type = npu_ir::RegisterFileType::VectorRegisterFile;
  fields.source_shape = command.fetch_unit.fetch_network.output_shape;
  fields.element_type = command.fetch_unit.fetch_network.element_type;
  fields.data_offset = vrf.data_offset;
  // The register file built here starts at 0; where its rows land in the slot is decided by
  // write_vrf_rows at the end.
  fields.rf_offset = 0;
  fields.rf_size = *size;
  // A period of one flit, that flit valid and none interleaved, describes a stream without gaps.
  fields.write_flits_per_period = 1;
  fields.write_valid_flits_per_period = 1;
  fields.interleaving_flit_count = 0;
  const npu_ir::WriteToRegisterFile write =
      VL_TRY(npu_ir::make_register_file_write(std::move(fields), {}, std::nullopt));
  const TensorLike rows = VL_TRY(write_register_file_from_buffer(write, stream.buffer, std::nullopt));
  // Last, after every step that can return an error, so a failed write leaves the slot untouched.
  // The row count comes from the full rf_size, not the reduced size. With a row offset of 64 and a
  // stride of 2, rows 0, 1 and 2 land at bytes 64, 128 and 192 of each slice.
  write_vrf_rows(rows.buffer, first_slot(outputs), vrf.write_row_offset, vrf.write_row_stride, vrf.rf_size);
  return {};
}

// The pass's results of the vector or accumulator register files go to their slots, in slot
// order; whether the stream goes on to the commit is the main result's buffer type.
base::Result<std::optional<TensorLike>, base::Report> pass(const TuExecOperands& operands,
                                                           std::vector<IrBuffer>& outputs, const npu_ir::VePass& op,
                                                           TensorLike stream) {
  PassStepOutputs results = VL_TRY(run_ve_pass(op, operands, std::move(stream)));
  // Slots are numbered over the results that exist: with no main result, the first accumulator
  // takes slot 0. The pointers refer into results, which must not be resized while they are in
  // use.
  std::vector<TensorLike*> in_order;
  if (results.main) in_order.push_back(&*results.main);
  for (TensorLike& vacc : results.vacc) in_order.push_back(&vacc);
  if (results.branch_log) in_order.push_back(&*results.branch_log);
  // Surplus results or slots are ignored. A result of another buffer type still uses up its
  // position: an SRAM main result and one accumulator leave slot 0 for the commit and fill slot 1.
  for (std::size_t k = 0; k < std::min(in_order.size(), outputs.size()); ++k) {
    const npu_ir_common::BufferType type = in_order[k]->buffer_type;
    if (type == npu_ir_common::BufferType::Vrf || type == npu_ir_common::BufferType::VAcc) {
      outputs[k] = in_order[k]->buffer;
    }
  }
  if (!results.main || results.main->buffer_type != npu_ir_common::BufferType::Sram) return std::nullopt;
  // The explicit move matters, since a member of a local is not moved implicitly on return.
  return std::move(results.main);
}

Done stage_chain(const TuExecOperands& operands, std::span<const IrBuffer> inputs, std::vector<IrBuffer>& outputs,
                 const npu_ir::CommandTuExec& command) {
  TensorLike stream = VL_TRY(fetched(operands, inputs, command.fetch_unit));
  if (command.operation_unit) stream = VL_TRY(operation_unit(operands, *command.operation_unit, stream.buffer));
  if (command.global_adder_tree) stream = VL_TRY(run_global_adder_tree(*command.global_adder_tree, stream.buffer));
  if (command.pass_op) {
    std::optional<TensorLike> main = VL_TRY(pass(operands, outputs, *command.pass_op, std::move(stream)));
    // The pass has already filled its slots, so this is a success; cast compaction, transpose and
    // commit are skipped and the commit target is not looked at.
    if (!main) return {};
    stream = std::move(*main);
  }
  if (command.cast_compaction) stream = VL_TRY(run_cast_compaction(*command.cast_compaction, stream.buffer));
  if (command.transpose_engine) stream = VL_TRY(run_transpose_engine(*command.transpose_engine, stream.buffer));
  const auto* sram = std::get_if<commit_to::Sram>(&command.commit_to);
  // A Vrf target with a pass reaches this point when the pass's main result is in SRAM, and is
  // refused.
  if (sram == nullptr) return base::unexpected(refusal("invalid commit_to"));
  if (outputs.empty()) base::panic_unwrap_none();
  IrBuffer& output = outputs.front();
  // Zeroing has to precede the commit, which writes into the same buffer; without the flag, the
  // commit starts from the slot's existing contents.
  if (command.fill_output_zero) {
    output.make_mut();
    const std::span<uint8_t> bytes = output.as_mut_slice();
    // memset must not be given a null pointer even for zero bytes, and an empty span may hold one.
    if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
  }
  return calculate_commit_unit(sram->commit_unit, stream.buffer, output);
}

}  // namespace

Done calculate_tu_exec_once(const TuExecOperands& operands, std::span<const IrBuffer> inputs,
                            std::vector<IrBuffer>& outputs, const npu_ir::CommandTuExec& command) {
  // A Vrf target with a pass goes to the stage chain instead, where the pass stores its own
  // register-file results.
  if (std::holds_alternative<commit_to::Vrf>(command.commit_to) && !command.pass_op) {
    if (command.num_exec != 1) {
      return base::unexpected(refusal("WriteToVrf can't be split by modifying input/output projection"));
    }
    if (outputs.size() != 1) return base::unexpected(refusal("only one output allowed for vrf output"));
    return commit_to_vrf(operands, inputs, outputs, command);
  }
  if (const auto* trf = std::get_if<commit_to::Trf>(&command.commit_to)) {
    return load_tensor_register_file(operands, inputs, outputs, command, *trf);
  }
  return stage_chain(operands, inputs, outputs, command);
}

// A single execution works directly on the caller's slots. A repeated one works on the lists made
// by the split, and the slots receive the results in the merge.
Done calculate_tu_exec(const TuExecOperands& operands, std::span<const IrBuffer> inputs, std::vector<IrBuffer>& outputs,
                       const npu_ir::CommandTuExec& command, std::span<const TensorLike* const> descriptions) {
  if (command.num_exec == 1) return calculate_tu_exec_once(operands, inputs, outputs, command);
  ExecLists lists = VL_TRY(split_exec_inputs(command.fetch_unit, inputs, outputs, command.num_exec));
  for (std::size_t e = 0; e < std::min(lists.inputs.size(), lists.outputs.size()); ++e) {
    // Executions run one after another in list order; the first error returns before the merge.
    VL_TRY(calculate_tu_exec_once(operands, lists.inputs[e], lists.outputs[e], command));
  }
  return merge_exec_outputs(outputs, lists.outputs, descriptions);
}

}  // namespace npu_executor_common
