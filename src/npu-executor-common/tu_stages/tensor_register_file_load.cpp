/*
 * Fills a tensor register file in two halves: the first runs the fetch sequencer, the second sends
 * the stream through the fetch network, works out the interleaving and writes. The second half can
 * be entered directly with a stream already fetched. Returned errors come before the write, so
 * they leave the register file unchanged.
 */
#include "npu-executor-common/tu_stages/tensor_register_file_load.h"

#include <optional>
#include <span>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-executor-common/tu_stages/register_file_load.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/register_file_records.h"

namespace npu_executor_common {

base::Result<void, base::Report> calculate_load_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                                     const npu_ir_common::IrBuffer& source,
                                                                     npu_ir_common::IrBuffer& register_file,
                                                                     const npu_ir_common::IrBuffer* zero_points) {
  const npu_ir_common::TensorLike fetched =
      VL_TRY(calculate_fetch_sequencer(load.load_register_file.fetch_sequencer, std::span(&source, 1), zero_points));
  return write_fetched_tensor_register_file(load, fetched, register_file);
}

base::Result<void, base::Report> write_fetched_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                                    const npu_ir_common::TensorLike& fetched,
                                                                    npu_ir_common::IrBuffer& register_file) {
  const npu_ir::LoadRegisterFile& unit = load.load_register_file;
  const npu_ir::WriteToRegisterFile& write = unit.write_to_rf;
  // The register file counts its offsets and sizes in the chip's packed units of its type.
  const uint64_t data_offset = write.element_type.codegen_length_from_bytes(write.data_offset);
  const uint64_t rf_size = write.element_type.codegen_length_from_bytes(write.rf_size);
  // The data offset is handed to the network in packed units, so the write below reads its
  // contents from 0.
  const npu_ir_common::IrBuffer network =
      VL_TRY(calculate_fetch_network_for_load(unit.fetch_network, fetched.buffer, data_offset, rf_size));
  std::optional<FlitPlacement> placement;
  if (write.interleaving_flit_count != 0) {
    const uint64_t flit = npu_config::global_config().fetch_network_width;
    if (flit == 0) base::panic_divide_by_zero();
    // The division below would drop a remainder and place the flits too early, so an offset
    // between two widths stops.
    if (write.rf_offset % flit != 0) base::panic_unwrap_none();
    // The flits' elements are the network's, not the register file's.
    const uint64_t per_flit = unit.fetch_network.element_type.codegen_length_from_bytes(flit);
    if (per_flit == 0) base::panic_divide_by_zero();
    const uint64_t in_slice = VL_TRY(load.output_shape.volume_of_classes(npu_ir_common::AxisClass::InSlice));
    // Each row must begin on a flit: 96 in-slice elements at 32 per flit put the rows 3 slots
    // apart, while 100 elements stop.
    if (in_slice % per_flit != 0) base::panic_unwrap_none();
    // Each mac row takes interleaving_flit_count flits before the next row has its turn.
    placement = FlitPlacement{write.rf_offset / flit, VL_TRY(load.mac_rows()), in_slice / per_flit,
                              write.interleaving_flit_count};
  }
  // The start is given in packed units here and in widths in the placement's base; both must come
  // from the same rf_offset, because the base is subtracted from the position.
  write_register_file(write, network, register_file, RegisterFileRange{0, write.rf_offset, write.rf_size}, placement);
  return {};
}

}  // namespace npu_executor_common
