/*
 * Cuts a byte range of each slice into flits, keeps the valid ones of every period and copies them
 * into the register-file slice of the same index. A load runs the fetch sequencer and the fetch
 * network first, the buffer form takes its data as given, and the tensor form writes into the
 * caller's register file; all of them end in write_register_file, where the bytes are copied.
 * Positions in the register file stay in packed units until an address is needed, because
 * placement counts in packed fetch-network widths.
 */
#include "npu-executor-common/tu_stages/register_file_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/tu_stages/fetch_form.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/register_file_records.h"
#include "npu-ir/tu_commands/register_file_write.h"

namespace npu_executor_common {

namespace {

using npu_ir::WriteToRegisterFile;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

uint64_t checked(std::optional<uint64_t> value, std::string_view operation) {
  if (!value) base::panic_overflow(operation);
  return *value;
}

// The slot of a flit at packed position `position`: groups of H = flit / W x group widths, K = count
// x H per round, the rounds one after the other and the groups of a round `stride` apart.
uint64_t placed_slot(uint64_t position, uint64_t flit, uint64_t width, const FlitPlacement& placement) {
  if (width == 0) base::panic_divide_by_zero();
  // Example with flit = width, group 2, count 3, base 4 and stride 8: h is 2 and k is 6. Position
  // 13 x width gives m = 9, so round 1 and group 1, and the slot is 4 + 1 + 1 x 2 + 1 x 8 = 15.
  const uint64_t h = checked(base::checked_mul(flit / width, placement.group), "multiply");
  const uint64_t k = checked(base::checked_mul(placement.count, h), "multiply");
  // A flit narrower than the width makes flit / width 0, and an empty group or count has the same
  // effect on h or k, which divide below.
  if (h == 0 || k == 0) base::panic_divide_by_zero();
  // The position includes the write's start, so the base is taken off to number the slots from 0
  // and added back at the end. A position before the base stops here.
  const uint64_t m = checked(base::checked_sub(position / width, placement.base), "subtract");
  const uint64_t round = m / k;
  const uint64_t group = m % k / h;
  uint64_t slot = checked(base::checked_add(placement.base, m % h), "add");
  slot = checked(base::checked_add(slot, checked(base::checked_mul(round, h), "multiply")), "add");
  return checked(base::checked_add(slot, checked(base::checked_mul(group, placement.stride), "multiply")), "add");
}

[[noreturn]] void range_past(uint64_t end, uint64_t len) {
  base::panic(fmt::format("range end index {} out of range for slice of length {}", end, len));
}

// A fresh image of the shape with its bytes per slice checked against `slice_bytes`.
base::Result<TensorLike, base::Report> fresh_image(npu_ir_common::BufferShape shape,
                                                   const npu_ir_common::ElementType& type, uint64_t slice_bytes) {
  IrBuffer image = IrBuffer::allocate(VL_TRY(shape.size_in_bytes(type)));
  const uint64_t slices = execution_slices();
  if (image.len() % slices != 0) base::panic_unwrap_none();
  // The size is derived twice, by the shape for the whole image and by the caller for one slice.
  // If they disagreed, the slices would not lie where the shape expects them.
  if (image.len() / slices != slice_bytes) {
    base::panic_assert_eq_failed(std::to_string(image.len() / slices), std::to_string(slice_bytes));
  }
  TensorLike tensor(npu_ir_common::Shape(std::move(shape)), type);
  tensor.buffer = std::move(image);
  return tensor;
}

}  // namespace

// The same flit walk runs for each slice, from s x source_len in the source to s x image_len in
// the image; the two slice lengths may differ. Checks that do not depend on a flit come before the
// loop, while a stop inside it can leave earlier flits written.
void write_register_file(const WriteToRegisterFile& write, const IrBuffer& source, IrBuffer& register_file,
                         const RegisterFileRange& range, const std::optional<FlitPlacement>& placement) {
  const npu_ir_common::ElementType& type = write.element_type;
  const uint64_t slices = npu_config::global_config().num_slices_per_execution();
  const uint64_t source_len = execution_slice_length(source.len(), slices);
  const uint64_t image_len = execution_slice_length(register_file.len(), slices);
  const uint64_t start = type.storage_size_of_codegen_bytes(range.start);
  const uint64_t len = type.storage_size_of_codegen_bytes(range.len);
  const uint64_t flit = type.storage_size_of_codegen_bytes(write.flit_size);
  if (flit == 0) base::panic("chunk size must be non-zero");
  const uint64_t end = checked(base::checked_add(start, len), "add");
  if (end > source_len) range_past(end, source_len);
  const uint64_t period = write.write_flits_per_period;
  if (period == 0) {
    if (len != 0) base::panic("a register-file write of no flits per period has data to write");
    return;
  }
  const uint64_t width = npu_config::global_config().fetch_network_width;
  const std::span<const uint8_t> from = source.as_slice();
  const std::span<uint8_t> to = register_file.as_mut_slice();
  for (uint64_t s = 0; s < slices; ++s) {
    uint64_t written = 0;
    // The step is clipped to what is left, so `at` lands exactly on the end. With len 80 and flit
    // 32 the flits start at 0, 32 and 64, the last holding 16 bytes.
    for (uint64_t k = 0, at = start; at < end; ++k, at += std::min(flit, end - at)) {
      // Skipped flits advance k but not `written`, so the kept ones get consecutive positions.
      // With period 4 and 3 valid, source flits 0, 1, 2 and 4 become written flits 0, 1, 2 and 3.
      // The short-flit check comes after this line, so a cut tail is accepted when it falls on a
      // skipped flit.
      if (k % period >= write.write_valid_flits_per_period) continue;
      const uint64_t taken = std::min(flit, end - at);
      if (taken != flit) {
        base::panic(fmt::format("a written register-file flit holds {} of its {} bytes", taken, flit));
      }
      const uint64_t position = checked(
          base::checked_add(range.rf_start, checked(base::checked_mul(written, write.flit_size), "multiply")), "add");
      ++written;
      const uint64_t packed =
          placement
              ? checked(base::checked_mul(width, placed_slot(position, write.flit_size, width, *placement)), "multiply")
              : position;
      const uint64_t offset = type.storage_size_of_codegen_bytes(packed);
      // Testing the offset first keeps image_len - offset from wrapping below 0.
      if (offset > image_len || flit > image_len - offset) range_past(offset + flit, image_len);
      std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(s * source_len + at), flit,
                  to.begin() + static_cast<std::ptrdiff_t>(s * image_len + offset));
    }
  }
}

base::Result<TensorLike, base::Report> load_register_file(const npu_ir::LoadRegisterFile& load, const IrBuffer& input,
                                                          const std::optional<FlitPlacement>& placement) {
  const TensorLike fetched =
      VL_TRY(calculate_fetch_sequencer(load.fetch_sequencer, std::span<const IrBuffer>(&input, 1), nullptr));
  const npu_ir_common::ElementType& type = load.fetch_network.element_type;
  const WriteToRegisterFile& write = load.write_to_rf;
  // data_offset goes to the network here, so the write below reads from 0 of the contents;
  // write_register_file_from_buffer passes it through the range instead.
  const IrBuffer contents = VL_TRY(calculate_fetch_network_for_load(load.fetch_network, fetched.buffer,
                                                                    type.elements_in_bytes(write.data_offset),
                                                                    type.elements_in_bytes(write.rf_size)));
  npu_ir_common::BufferShape shape = VL_TRY(npu_ir::output_shape(load));
  // The slice volume before the element size, which stops for kinds of no byte size: arguments of
  // one call are evaluated in no fixed order.
  const uint64_t slice_volume = VL_TRY(shape.slice_volume());
  const std::optional<uint64_t> slice_bytes = base::checked_mul(slice_volume, type.size_in_bytes());
  if (!slice_bytes) return base::unexpected(base::Report("the register file's bytes per slice pass 64 bits"));
  TensorLike image = VL_TRY(fresh_image(std::move(shape), type, *slice_bytes));
  write_register_file(write, contents, image.buffer, RegisterFileRange{0, 0, write.rf_size}, placement);
  return image;
}

base::Result<void, base::Report> calculate_load_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                                     const IrBuffer& source, IrBuffer& register_file,
                                                                     const IrBuffer* zero_points) {
  const TensorLike fetched = VL_TRY(calculate_fetch_sequencer(load.load_register_file.fetch_sequencer,
                                                              std::span<const IrBuffer>(&source, 1), zero_points));
  return write_fetched_tensor_register_file(load, fetched, register_file);
}

base::Result<void, base::Report> write_fetched_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                                    const TensorLike& fetched,
                                                                    IrBuffer& register_file) {
  const npu_ir::LoadRegisterFile& record = load.load_register_file;
  const WriteToRegisterFile& write = record.write_to_rf;
  const npu_ir_common::ElementType& type = write.element_type;
  // The network's result is complete before register_file is touched, so an error returned here
  // leaves the register file as it was.
  const IrBuffer contents = VL_TRY(calculate_fetch_network_for_load(record.fetch_network, fetched.buffer,
                                                                    type.codegen_length_from_bytes(write.data_offset),
                                                                    type.codegen_length_from_bytes(write.rf_size)));
  std::optional<FlitPlacement> placement;
  if (write.interleaving_flit_count != 0) {
    const uint64_t width = npu_config::global_config().fetch_network_width;
    if (width == 0) base::panic_divide_by_zero();
    // The placement's base counts whole widths, so it cannot hold a remainder: with width 32 an
    // rf_offset of 64 gives base 2, while 48 stops.
    if (write.rf_offset % width != 0) base::panic_unwrap_none();
    const uint64_t flit_elements = record.fetch_network.element_type.codegen_length_from_bytes(width);
    if (flit_elements == 0) base::panic_divide_by_zero();
    const uint64_t in_slice = VL_TRY(load.output_shape.volume_of_classes(npu_ir_common::AxisClass::InSlice));
    if (in_slice % flit_elements != 0) base::panic_unwrap_none();
    // Each mac row is one group, and the rows lie one in-slice volume apart. With 256 in-slice
    // elements and 32 elements per flit the stride is 8 slots.
    placement = FlitPlacement{write.rf_offset / width, VL_TRY(load.mac_rows()), in_slice / flit_elements,
                              write.interleaving_flit_count};
  }
  // rf_start and the placement's base name the same spot in different units, which lets
  // placed_slot subtract the base without going below 0.
  write_register_file(write, contents, register_file, RegisterFileRange{0, write.rf_offset, write.rf_size}, placement);
  return {};
}

base::Result<TensorLike, base::Report> write_register_file_from_buffer(const WriteToRegisterFile& write,
                                                                       const IrBuffer& data,
                                                                       const std::optional<FlitPlacement>& placement) {
  npu_ir_common::BufferShape shape = VL_TRY(npu_ir::output_shape(write));
  const uint64_t slice_bytes = write.element_type.bytes_for(VL_TRY(shape.slice_volume()));
  TensorLike image = VL_TRY(fresh_image(std::move(shape), write.element_type, slice_bytes));
  write_register_file(write, data, image.buffer, RegisterFileRange{write.data_offset, 0, write.rf_size}, placement);
  return image;
}

}  // namespace npu_executor_common
