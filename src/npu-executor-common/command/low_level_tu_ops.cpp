/*
 * Each pass is run as a chain in which every stage replaces the stream left by the one before,
 * starting from a fetch of the operator's inputs and ending in a commit to the shared output.
 * Optional stages are skipped when the pass does not configure them. The input cursor and the
 * tensor register file outlive a pass, so the order of the passes decides which tensor each one
 * takes and which register contents it reads. A pass that writes its fetched data to the tensor
 * register file stops there and commits nothing.
 */
#include "npu-executor-common/command/low_level_tu_ops.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "npu-config/global_config.h"
#include "npu-executor-common/command/tu_exec_stages.h"
#include "npu-executor-common/tu_stages/commit_unit.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-executor-common/tu_stages/local_reduce_tree.h"
#include "npu-executor-common/tu_stages/register_file_load.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/tensor_unit.h"
#include "npu-ir/tu_commands/vector_engine_calculation.h"
#include "npu-ir/tu_commands/vector_register_file_unit.h"

namespace npu_executor_common {
namespace low_level_tu_ops_detail {
namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

// The operator's inputs in list order, shared by every pass.
class InputCursor {
 public:
  // The cursor keeps a reference to the map and a view of the list, so both must outlive it.
  InputCursor(const npu_ir_common::TensorLikeMap& tensors, std::span<const TensorIndex> inputs)
      : tensors_(tensors), inputs_(inputs) {}

  // The next listed tensor the map holds: indices it does not hold are passed over.
  base::Result<const TensorLike*, base::Report> take(const char* missing) {
    while (next_ < inputs_.size()) {
      // The position moves on even when the lookup fails, and the lookup's error is dropped. With
      // a list of A, B, C where the map lacks B, the second take returns C and the third reports
      // the missing text.
      if (const base::Result<const TensorLike*, base::Report> tensor = tensors_.get(inputs_[next_++])) return *tensor;
    }
    return base::unexpected(base::Report(missing));
  }

 private:
  const npu_ir_common::TensorLikeMap& tensors_;
  std::span<const TensorIndex> inputs_;
  size_t next_ = 0;
};

// A tensor register-file write of a pass: the load of its own fetched stream through the
// pass's fetch network, with one "mac_rows" axis of the write's rows.
npu_ir::LoadTensorRegisterFile register_file_write(const npu_ir::TensorUnit& pass,
                                                   const npu_ir::tensor_register_file_write::Some& write) {
  npu_ir::LoadTensorRegisterFile load;
  // The load's own fetch sequencer keeps its default, because the pass's sequencer has already
  // fetched the stream by the time this load is used.
  load.load_register_file.fetch_network = pass.fetch_network;
  load.load_register_file.write_to_rf = write.write_to_register_file;
  load.mac_rows_axes = {{npu_ir_common::AxisTag::new_label("mac_rows"), write.mac_rows}};
  load.execution_context = npu_ir::execution_context::Main{false};
  return load;
}

// One operand buffer for every present read indexer, in list order, cut from the vector
// register file's contents slice by slice: the indexer's source shape in bytes, read from its
// projection's address less the load's rf_offset. Addresses past 16 bits, contents or operands
// that do not cut into whole equal slices and ranges outside a slice stop.
std::vector<IrBuffer> register_file_operands(const npu_ir::VectorRegisterFileUnit& unit, const IrBuffer& contents) {
  const uint64_t slices = npu_config::global_config().num_slices_per_execution();
  const uint64_t base_address = unit.load_vector_register_file.load_register_file.write_to_rf.rf_offset;
  std::vector<IrBuffer> operands;
  for (const std::optional<npu_ir::VectorRegisterFileIndexer>& entry :
       unit.vector_register_file_sequencer.read_indexer) {
    // An absent indexer leaves no gap in the result, so an operand's position counts the present
    // indexers only.
    if (!entry) continue;
    const npu_ir::Sequencer& sequencer = entry->sequencer;
    const base::Result<uint64_t, base::Report> bytes = sequencer.source_shape.size_in_bytes(sequencer.element_type);
    if (!bytes) base::panic_unwrap_err(bytes.error().message());
    const int64_t offset = sequencer.projection.base;
    // A negative base is mapped to 65536, one past the 16-bit range, so the next check stops it
    // together with the addresses that are too large.
    const uint64_t address =
        offset < 0 ? uint64_t{1} << 16 : sequencer.element_type.bytes_for(static_cast<uint64_t>(offset));
    if (address > UINT16_MAX) base::panic_unwrap_err(fmt::format("TryFromIntError(()) at address {}", address));
    if (slices == 0) base::panic_remainder_by_zero();
    if (contents.len() % slices != 0 || *bytes % slices != 0) base::panic_unwrap_none();
    const uint64_t from_slice = contents.len() / slices;
    const uint64_t to_slice = *bytes / slices;
    if (from_slice == 0 || to_slice == 0) base::panic("chunk size must be non-zero");
    // The first comparison must come before the subtraction, which would wrap around for an
    // address below the base. With base 256, address 288 and slices of 64 bytes, an operand of 32
    // bytes per slice ends at 32 + 32 = 64 and just fits; at address 289 it would stop.
    if (address < base_address || address - base_address + to_slice > from_slice) {
      base::panic(fmt::format("range start index {} out of range for slice of length {}",
                              static_cast<int64_t>(address) - static_cast<int64_t>(base_address), from_slice));
    }
    IrBuffer operand = IrBuffer::allocate(*bytes);
    for (uint64_t slice = 0; slice < slices; ++slice) {
      // Continuing those numbers, slice 1 is read from byte 64 + 32 = 96 of the contents and lands
      // at byte 32 of the operand.
      operand.copy_from(contents, slice * from_slice + (address - base_address), to_slice, slice * to_slice);
    }
    operands.push_back(std::move(operand));
  }
  return operands;
}

// Inputs are taken from the cursor at fixed points: the fetch inputs first, then a filter if the
// pass loads the tensor register file, then a bias if it has a vector register file unit. Moving
// one of these steps would hand later stages, and later passes, the wrong tensors. An error ends
// the pass at once, leaving the cursor and register file as they then stand.
base::Result<void, base::Report> run_pass(const npu_ir::TensorUnit& pass, InputCursor& cursor, IrBuffer& output,
                                          IrBuffer& register_file) {
  std::vector<IrBuffer> fetch_inputs;
  // An interleaving fetch reads two tensors, so it takes two entries from the cursor.
  for (int k = 0; k < (pass.fetch_sequencer.interleave ? 2 : 1); ++k) {
    fetch_inputs.push_back(VL_TRY(cursor.take("no input tensor"))->buffer);
  }
  const TensorLike fetched = VL_TRY(calculate_fetch_sequencer(pass.fetch_sequencer, fetch_inputs, nullptr));
  // This branch hands over the fetched data rather than a routed stream, because the load carries
  // the pass's fetch network itself. Returning here also means that no filter or bias is taken.
  if (const auto* write = std::get_if<npu_ir::tensor_register_file_write::Some>(&pass.write_to_tensor_register_file)) {
    return write_fetched_tensor_register_file(register_file_write(pass, *write), fetched, register_file);
  }
  TensorLike stream = VL_TRY(calculate_fetch_network(pass.fetch_network, fetched.buffer));
  // The filter is loaded before the operation unit runs, so the same pass can already read it. A
  // pass without a load reads whatever an earlier pass left, or the initial buffer if none wrote
  // it.
  if (pass.load_tensor_register_file) {
    const TensorLike* filter = VL_TRY(cursor.take("no filter tensor"));
    VL_TRY(
        calculate_load_tensor_register_file(*pass.load_tensor_register_file, filter->buffer, register_file, nullptr));
  }
  if (pass.operation_unit) {
    const npu_ir::OperationUnit& unit = *pass.operation_unit;
    const TensorLike rows =
        VL_TRY(run_tensor_register_file_sequencer(unit.tensor_register_file_sequencer, register_file));
    const TensorLike fed = VL_TRY(run_feed_buffer(unit.feed_buffer, stream.buffer));
    stream = VL_TRY(run_dot_product_engine(unit.dot_product_engine, fed.buffer, rows));
  }
  // The single adder tree has two possible places, before the vector stages or after the local
  // reduce tree. The flag picks one, so the tree cannot run twice in a pass.
  if (pass.global_adder_tree && !pass.gat_after_ve) {
    stream = VL_TRY(run_global_adder_tree(*pass.global_adder_tree, stream.buffer));
  }
  // No value means that the pass has no vector register file unit; a unit without present indexers
  // gives an empty list instead.
  std::optional<std::vector<IrBuffer>> operands;
  if (pass.vector_register_file_unit) {
    // The bias is taken even if the pass has no vector engine to use the operands, so the cursor
    // moves on either way.
    const TensorLike* bias = VL_TRY(cursor.take("no bias tensor"));
    const npu_ir::VectorRegisterFileUnit& unit = *pass.vector_register_file_unit;
    // Unlike the tensor register file, these contents live only for this pass and are loaded anew
    // from each bias.
    const TensorLike contents =
        VL_TRY(load_register_file(unit.load_vector_register_file.load_register_file, bias->buffer, std::nullopt));
    operands = register_file_operands(unit, contents.buffer);
  }
  if (pass.vector_engine) {
    stream = VL_TRY(npu_ir::calculate_vector_engine(*pass.vector_engine, stream.buffer, std::move(operands)));
  }
  if (pass.local_vector_reduce_tree) {
    stream = VL_TRY(calculate_local_vector_reduce_tree(*pass.local_vector_reduce_tree, stream.buffer));
  }
  if (pass.global_adder_tree && pass.gat_after_ve) {
    stream = VL_TRY(run_global_adder_tree(*pass.global_adder_tree, stream.buffer));
  }
  if (pass.cast_compaction) stream = VL_TRY(run_cast_compaction(*pass.cast_compaction, stream.buffer));
  if (pass.transpose_engine) stream = VL_TRY(run_transpose_engine(*pass.transpose_engine, stream.buffer));
  // A commit without an output alignment writes nothing: the pass's result is dropped.
  if (pass.commit_unit.output_tail_shape_alignment == 0) return {};
  return calculate_commit_unit(pass.commit_unit, stream.buffer, output);
}

}  // namespace
}  // namespace low_level_tu_ops_detail

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_tu_ops(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    npu_ir_common::TensorIndex output, std::span<const npu_ir::TensorUnit> passes) {
  using namespace low_level_tu_ops_detail;
  const TensorLike* described = VL_TRY(tensors.get(output));
  IrBuffer result = IrBuffer::allocate(VL_TRY(described->size_in_bytes()));
  const npu_config::Config& config = npu_config::global_config();
  // The register file covers every slice and is allocated outside the loop, which is what lets one
  // pass load it for a later one.
  IrBuffer register_file = IrBuffer::allocate(uint64_t{config.num_slices} * config.register_file_size);
  InputCursor cursor(tensors, inputs);
  // The first failing pass ends the call, and what earlier passes committed is dropped with the
  // result.
  for (const npu_ir::TensorUnit& pass : passes) VL_TRY(run_pass(pass, cursor, result, register_file));
  return result;
}

}  // namespace npu_executor_common
