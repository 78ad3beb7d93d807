// The table lookup of a fetch: every fetched key (4-bit keys two a byte, the low half first;
// 8-bit keys a byte; 16-bit keys a little-endian word) selects one value of the table, or of
// the tables in turn for several tables. The values are copied as bytes, never interpreted.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_executor_common {

// The w bytes of entry k of table (a / period) mod tables for key number a of value k, in key
// order. Stops, at the first key that meets them (no keys give an empty vector): an entry past
// its table (naming the first byte index past it), a period of 0, no table.
std::vector<uint8_t> gather_table_values(std::span<const uint16_t> keys, std::span<const std::vector<uint8_t>> tables,
                                         uint64_t value_bytes, uint64_t period);

// The looked-up values, or the buffer itself for a mode without a table. Errors: "Currently,
// only 4, 8 and 16bit keys are valid", and for several tables a first table of other than one
// entry per key value. Stops: an empty table list, a key past its table.
base::Result<npu_ir_common::IrBuffer, base::Report> fetch_sequencer_table_lookup(
    const npu_ir::FetchSequencerCommon& sequencer, npu_ir_common::IrBuffer buffer);

}  // namespace npu_executor_common
