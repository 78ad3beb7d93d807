// The store commands, which move SRAM data elsewhere without the operation unit: StoTrf packs
// each slice's share of its input and loads the tensor register file from it, StoTab fetches a
// lookup table and commits it back into SRAM, StoVrf fetches rows and writes them into a vector
// register file. Each writes the command's first output slot.
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct CommitUnit;
struct CommandStoTab;
struct CommandStoTrf;
struct CommandStoVrf;
}  // namespace npu_ir

namespace npu_executor_common {

// Chunk g of the source's slice volume in bytes comes from byte g x (input / slices) of the
// input; the register file is loaded from those chunks. Stops: a slice volume of no bytes, a
// chunk past the input or cut short.
base::Result<void, base::Report> calculate_sto_trf(const npu_ir_common::IrBuffer& input,
                                                   npu_ir_common::IrBuffer& output,
                                                   const npu_ir_common::IrBuffer* zero_points,
                                                   const npu_ir::CommandStoTrf& store);

// The output becomes the table fetched from the input, routed and committed into a new tensor.
base::Result<void, base::Report> calculate_sto_tab(const npu_ir_common::IrBuffer& input,
                                                   npu_ir_common::IrBuffer& output, const npu_ir::CommandStoTab& store);

// The fetched rows from write_skip_flit_count flits on, flit by flit into a packed image of the
// output shape, then write_row_count rows of 32 bytes into the output from write_row_offset on.
base::Result<void, base::Report> calculate_sto_vrf(const npu_ir::CommandStoVrf& store,
                                                   std::span<const npu_ir_common::IrBuffer> inputs,
                                                   npu_ir_common::IrBuffer& output);

// A new tensor of the unit's output shape and element type holding the committed buffer.
base::Result<npu_ir_common::TensorLike, base::Report> commit_into_new_tensor(const npu_ir::CommitUnit& unit,
                                                                             const npu_ir_common::IrBuffer& stream);

// In every slice, destination bytes row_offset + r x row_stride x 32 (a stride of 0 counting as
// 1) receive the 32 source bytes of row r, for the n / fetch_network_width rows. Other bytes keep
// their contents. Stops: n of no whole fetch-network widths, lengths not cut evenly into the
// slices, a row outside its slice.
void write_vrf_rows(const npu_ir_common::IrBuffer& source, npu_ir_common::IrBuffer& destination, uint64_t row_offset,
                    uint64_t row_stride, uint64_t n);

}  // namespace npu_executor_common
