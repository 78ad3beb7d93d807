/*
 * Three kinds of store are run here, differing in how data reaches the output. The StoTrf path
 * gathers a chunk from each part of its input and passes the packed bytes to the tensor register
 * file load. The other two fetch and route a stream first: StoTab commits it into a new tensor
 * that replaces the output, while StoVrf packs the wanted flits of each slice and then spreads
 * them as rows over the existing output. Sizes that do not divide evenly and ranges outside a
 * buffer stop, whereas stage and shape errors are returned.
 */
#include "npu-executor-common/command/store_commands.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/tu_stages/commit_unit.h"
#include "npu-executor-common/tu_stages/fetch_form.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-executor-common/tu_stages/register_file_load.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/command.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

// Row counts and row strides are turned into bytes with this factor, and it is also the length of
// each row copy.
constexpr uint64_t kVrfRowBytes = 32;

// The stop always reports a multiplication, so only products should be passed through here.
uint64_t checked(std::optional<uint64_t> value) {
  if (!value) base::panic_overflow("multiply");
  return *value;
}

[[noreturn]] void range_past(uint64_t end, uint64_t len) {
  base::panic(fmt::format("range end index {} out of range for slice of length {}", end, len));
}

// The fetched and routed stream of a store.
base::Result<TensorLike, base::Report> fetch_and_route(const npu_ir::FetchSequencer& sequencer,
                                                       const npu_ir::FetchNetwork& network,
                                                       std::span<const IrBuffer> inputs) {
  const TensorLike fetched = VL_TRY(calculate_fetch_sequencer(sequencer, inputs, nullptr));
  return calculate_fetch_network(network, fetched.buffer);
}

}  // namespace

// The input is seen as one equal part per execution slice, of which only the leading chunk is
// kept. With parts of 64 bytes, chunks of 32 and a total of 128, the chunks at bytes 0, 64, 128
// and 192 are packed at 0, 32, 64 and 96.
base::Result<void, base::Report> calculate_sto_trf(const IrBuffer& input, IrBuffer& output, const IrBuffer* zero_points,
                                                   const npu_ir::CommandStoTrf& store) {
  const uint64_t part = input.len() / execution_slices();
  const npu_ir::Sequencer& sequencer = store.load_tensor_register_file.load_register_file.fetch_sequencer.sequencer;
  const npu_ir_common::ElementType& type = sequencer.element_type;
  const uint64_t total = type.bytes_for(VL_TRY(sequencer.source_shape.volume()));
  const uint64_t chunk = type.bytes_for(VL_TRY(sequencer.source_shape.slice_volume()));
  IrBuffer packed = IrBuffer::allocate(total);
  // A zero chunk has to stop before the loop, whose index would otherwise never reach the total.
  if (chunk == 0) base::panic("chunk size must be non-zero");
  for (uint64_t g = 0; g * chunk < total; ++g) {
    // The last chunk must be a full one, so the total has to be a multiple of the chunk.
    if (total - g * chunk < chunk) {
      base::panic_assert_eq_failed(std::to_string(total - g * chunk), std::to_string(chunk),
                                   "destination and source slices have different lengths");
    }
    const uint64_t from = checked(base::checked_mul(g, part));
    // Comparing against the remaining length, after checking that the start lies inside, keeps the
    // test itself from overflowing.
    if (from > input.len() || chunk > input.len() - from) range_past(from + chunk, input.len());
    packed.copy_from(input, from, chunk, g * chunk);
  }
  return calculate_load_tensor_register_file(store.load_tensor_register_file, packed, output, zero_points);
}

// The buffer is sized by the commit unit's own output shape and type, and the returned tensor is
// described by the same two, so the caller need not know the layout beforehand.
base::Result<TensorLike, base::Report> commit_into_new_tensor(const npu_ir::CommitUnit& unit, const IrBuffer& stream) {
  npu_ir_common::BufferShape layout = VL_TRY(unit.output_buffer_shape());
  const npu_ir_common::ElementType type = unit.output_element_type();
  IrBuffer committed = IrBuffer::allocate(VL_TRY(layout.size_in_bytes(type)));
  VL_TRY(calculate_commit_unit(unit, stream, committed));
  return TensorLike::with_buffer(npu_ir_common::Shape(std::move(layout)), type, std::move(committed));
}

base::Result<void, base::Report> calculate_sto_tab(const IrBuffer& input, IrBuffer& output,
                                                   const npu_ir::CommandStoTab& store) {
  const TensorLike routed =
      VL_TRY(fetch_and_route(store.fetch_sequencer, store.fetch_network, std::span<const IrBuffer>(&input, 1)));
  // The output is replaced rather than written into, so its former bytes and length are lost. An
  // error returns before the assignment and leaves it as it was.
  output = std::move(VL_TRY(commit_into_new_tensor(store.commit_unit, routed.buffer))).into_buffer();
  return {};
}

base::Result<void, base::Report> calculate_sto_vrf(const npu_ir::CommandStoVrf& store, std::span<const IrBuffer> inputs,
                                                   IrBuffer& output) {
  const TensorLike routed = VL_TRY(fetch_and_route(store.fetch_sequencer, store.fetch_network, inputs));
  const npu_ir_common::ElementType& type = store.vrf_element_type;
  IrBuffer packed = IrBuffer::allocate(VL_TRY(store.output_shape.size_in_bytes(type)));
  const uint64_t slices = execution_slices();
  if (packed.len() % slices != 0) base::panic_unwrap_none();
  const uint64_t expected = type.bytes_for(VL_TRY(store.output_shape.in_slice_volume()));
  // A slice's share of the packed buffer must equal its in-slice elements in bytes, so a shape
  // whose stored size holds anything beyond them stops here.
  if (packed.len() / slices != expected) {
    base::panic_assert_eq_failed(std::to_string(packed.len() / slices), std::to_string(expected));
  }
  const uint64_t from_len = execution_slice_length(routed.buffer.len(), slices);
  const uint64_t to_len = execution_slice_length(packed.len(), slices);
  const uint64_t flit = store.flit_size();
  // The skip, the amount taken and the piece are all converted through the element type, so that
  // they can be compared with lengths of stored buffers.
  const uint64_t skip = type.storage_size_of_codegen_bytes(VL_TRY(store.write_skip_size()));
  const uint64_t take =
      type.storage_size_of_codegen_bytes(checked(base::checked_mul(store.write_row_count, kVrfRowBytes)));
  const uint64_t piece = type.storage_size_of_codegen_bytes(flit);
  if (piece == 0) base::panic("chunk size must be non-zero");
  // The copy below moves whole flits only, so a partial last one would run past the requested
  // rows.
  if (take % piece != 0) {
    base::panic_assert_eq_failed(std::to_string(take % piece), "0", "the rows are no whole number of flits");
  }
  for (uint64_t s = 0; s < slices; ++s) {
    // The skip applies to the source alone. If the conversion leaves sizes unchanged, a flit of
    // 64, a skip of 32 and 4 rows take 128 bytes: piece 1 is read from byte 96 of the slice and
    // packed at byte 64.
    for (uint64_t k = 0; k * piece < take; ++k) {
      const uint64_t from = skip + k * piece;
      const uint64_t to = type.storage_size_of_codegen_bytes(checked(base::checked_mul(k, flit)));
      if (from > from_len || piece > from_len - from) range_past(from + piece, from_len);
      if (to > to_len || piece > to_len - to) range_past(to + piece, to_len);
      packed.copy_from(routed.buffer, s * from_len + from, piece, s * to_len + to);
    }
  }
  // A buffer that does not suit the shape is reported here, before the output has been touched.
  const TensorLike rows =
      VL_TRY(TensorLike::with_buffer(npu_ir_common::Shape(store.output_shape), type, std::move(packed)));
  write_vrf_rows(rows.buffer, output, store.write_row_offset, store.write_row_stride,
                 checked(base::checked_mul(store.write_row_count, kVrfRowBytes)));
  return {};
}

// Each slice gets the same pattern of rows, read back to back from the source and written with a
// stride. Bytes between the written rows keep their former contents.
void write_vrf_rows(const IrBuffer& source, IrBuffer& destination, uint64_t row_offset, uint64_t row_stride,
                    uint64_t n) {
  const uint64_t width = npu_config::global_config().fetch_network_width;
  if (width == 0) base::panic_divide_by_zero();
  // The byte count must be a whole multiple of the network width, as the number of rows is their
  // quotient.
  if (n % width != 0) base::panic_unwrap_none();
  const uint64_t rows = n / width;
  const uint64_t slices = execution_slices();
  const uint64_t from_len = execution_slice_length(source.len(), slices);
  const uint64_t to_len = execution_slice_length(destination.len(), slices);
  // A stride of 0 is treated as 1, which places the rows back to back instead of all on top of
  // each other.
  const uint64_t stride = checked(base::checked_mul(row_stride == 0 ? 1 : row_stride, kVrfRowBytes));
  for (uint64_t s = 0; s < slices; ++s) {
    for (uint64_t r = 0; r < rows; ++r) {
      const uint64_t from = r * kVrfRowBytes;
      const std::optional<uint64_t> step = base::checked_mul(r, stride);
      // The offset is added as plain bytes, while the stride was given in rows. With offset 64 and
      // a row stride of 2, row 3 is read from byte 96 and written at 64 + 3 * 64 = 256.
      const std::optional<uint64_t> to = step ? base::checked_add(row_offset, *step) : std::nullopt;
      if (from + kVrfRowBytes > from_len) range_past(from + kVrfRowBytes, from_len);
      // A position that overflows 64 bits has no end to report, so the message then shows 0.
      if (!to || *to > to_len || kVrfRowBytes > to_len - *to) range_past(to ? *to + kVrfRowBytes : 0, to_len);
      destination.copy_from(source, s * from_len + from, kVrfRowBytes, s * to_len + *to);
    }
  }
}

}  // namespace npu_executor_common
