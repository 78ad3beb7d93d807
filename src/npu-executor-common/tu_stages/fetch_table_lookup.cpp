/*
 * Replaces fetched keys by table values when the fetch mode has tables, and hands the buffer back
 * otherwise. keys_of first widens the keys to 16 bits each, so that gather_table_values deals with
 * a single key form. For several tables, tile_length gives the number of consecutive keys that
 * share a table, and the gather moves on to the next table after each such stretch.
 */
#include "npu-executor-common/tu_stages/fetch_table_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <variant>

#include "base/panic.h"
#include "npu-executor-common/tu_stages/fetch_form.h"
#include "npu-ir/tu_commands/fetch_output.h"

namespace npu_executor_common {

namespace {

namespace modes = npu_ir::fetch::fetch_mode;

// The last branch takes the bytes in pairs, so the caller must have limited the widths to 4, 8 and
// 16. The byte 0xA3 gives keys 3 and 10 at 4 bits; the bytes 0x34, 0x12 give 0x1234 at 16.
std::vector<uint16_t> keys_of(std::span<const uint8_t> bytes, uint64_t key_bits) {
  std::vector<uint16_t> keys;
  if (key_bits == 4) {
    keys.reserve(bytes.size() * 2);
    for (const uint8_t byte : bytes) {
      keys.push_back(byte & 0xF);
      keys.push_back(byte >> 4);
    }
  } else if (key_bits == 8) {
    keys.assign(bytes.begin(), bytes.end());
  } else {
    keys.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      keys.push_back(static_cast<uint16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
  }
  return keys;
}

// The product of the projection's axis sizes inside the first axis tagged `tag` (1 without one).
uint64_t tile_length(const npu_ir_common::StridedAxes& projection, const npu_ir_common::AxisTag& tag) {
  uint64_t length = 1;
  bool inside = false;
  for (const npu_ir_common::StridedAxis& axis : projection.axes) {
    // Multiplying before the tag test leaves the tagged axis itself out: sizes 2, 4 and 8 with the
    // tag on the 4 give 8.
    if (inside) length *= axis.size;
    if (axis.tag == tag && !inside) inside = true;
  }
  return length;
}

}  // namespace

std::vector<uint8_t> gather_table_values(std::span<const uint16_t> keys, std::span<const std::vector<uint8_t>> tables,
                                         uint64_t value_bytes, uint64_t period) {
  std::vector<uint8_t> values;
  values.reserve(keys.size() * value_bytes);
  for (std::size_t a = 0; a < keys.size(); ++a) {
    // The period and the table count divide only once a key asks for a table: no keys, no stop.
    if (period == 0) base::panic_divide_by_zero();
    if (tables.empty()) base::panic_remainder_by_zero();
    // With a period of 8 and two tables, keys 0 to 7 use table 0, keys 8 to 15 table 1, and keys
    // 16 to 23 table 0 again.
    const std::vector<uint8_t>& table = tables[a / period % tables.size()];
    const uint64_t from = uint64_t{keys[a]} * value_bytes;
    // With 4-byte values and a table of 10 bytes, key 2 needs bytes 8 to 11, so index 10 is named.
    if (from + value_bytes > table.size()) {
      // The entry's bytes are read in order: the first one past the table is the one named.
      base::panic_index_out_of_bounds(std::to_string(table.size()),
                                      std::to_string(std::max<uint64_t>(from, table.size())));
    }
    values.insert(values.end(), table.begin() + static_cast<std::ptrdiff_t>(from),
                  table.begin() + static_cast<std::ptrdiff_t>(from + value_bytes));
  }
  return values;
}

base::Result<npu_ir_common::IrBuffer, base::Report> fetch_sequencer_table_lookup(
    const npu_ir::FetchSequencerCommon& sequencer, npu_ir_common::IrBuffer buffer) {
  const npu_ir::fetch::FetchMode& mode = fetch_mode(sequencer);
  const auto* one = std::get_if<modes::TableLookUp>(&mode);
  const auto* several = std::get_if<modes::MultipleTableLookUp>(&mode);
  if (one == nullptr && several == nullptr) return buffer;
  const npu_ir_common::ElementType& value_type = one != nullptr ? one->value_type : several->value_type;
  const uint64_t value_bytes = value_type.size_in_bytes();
  const uint64_t key_bits = npu_ir::input_element_type(sequencer).size_in_bits();
  std::span<const std::vector<uint8_t>> tables;
  uint64_t period = 1;
  if (one != nullptr) {
    tables = std::span(&one->table, 1);
  } else {
    if (several->tables.empty()) base::panic_index_out_of_bounds("0", "0");
    tables = several->tables;
    // A value size of 0 counts as no keys and so ends in the error below, not in a division by
    // zero. For 8-bit keys and 4-byte values the first table must hold 1024 bytes.
    const uint64_t keys = value_bytes == 0 ? 0 : tables[0].size() / value_bytes;
    // Shifting a 64-bit value by 64 or more is undefined, so such widths are sorted out before the
    // shift.
    if (key_bits >= 64 || keys != uint64_t{1} << key_bits) {
      return base::unexpected(base::Report(
          fmt::format("num_keys ({}) != 1 << fetch_sequencer.input_element_type().size_in_bits() ({})", keys,
                      key_bits >= 64 ? std::string("overflow") : std::to_string(uint64_t{1} << key_bits))));
    }
    period = tile_length(fetch_projection(sequencer), several->tiled_axis_tag);
  }
  if (key_bits != 4 && key_bits != 8 && key_bits != 16) {
    return base::unexpected(base::Report("Currently, only 4, 8 and 16bit keys are valid"));
  }
  return npu_ir_common::IrBuffer::from_vec(
      gather_table_values(keys_of(buffer.as_slice(), key_bits), tables, value_bytes, period));
}

}  // namespace npu_executor_common
