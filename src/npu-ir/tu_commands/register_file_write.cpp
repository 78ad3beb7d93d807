/*
 * Completes a register-file write, checks it against the global configuration and derives the
 * shape its data has once stored. make_register_file_write settles the axes and the flit width
 * before it runs verify, which takes the stored byte count from written_bytes and hands it to the
 * limit check. The output_shape overloads do not call verify, so they report unusable values as
 * errors themselves. Limits are read from the configuration at each call, so the same record can
 * pass under one configuration and fail under another.
 */
#include "npu-ir/tu_commands/register_file_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-config/hardware_limit_errors.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/configured_buffer_shape.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"

namespace npu_ir {
namespace {

using WriteCheck = base::Result<void, base::Report>;

WriteCheck write_fault(std::string message) { return base::unexpected(base::Report(std::move(message))); }

// The elements of `type` in `bytes`: an error where the bytes hold no whole number of them.
base::Result<uint64_t, base::Report> codegen_elements(const npu_ir_common::ElementType& type, uint64_t bytes) {
  // Works in bits so that elements smaller than a byte count correctly: 3 bytes are 24 bits, hence
  // 6 elements of 4 bits, while 16-bit elements leave 8 bits over and fail. The zero test must
  // precede the remainder, which would divide by zero.
  const uint64_t bits = type.codegen_bits();
  const std::optional<uint64_t> total_bits = base::checked_mul(bytes, uint64_t{8});
  if (bits == 0 || !total_bits || *total_bits % bits != 0) {
    return base::unexpected(
        base::Report(fmt::format("{} bytes hold no whole number of {} elements", bytes, base::debug_string(type))));
  }
  return *total_bits / bits;
}

// The offset alignment, the capacity and the valid flits of the register file.
WriteCheck check_register_file_limits(const WriteToRegisterFile& write, uint64_t written) {
  const npu_config::Config& config = npu_config::global_config();
  const bool vector = write.register_file_type == RegisterFileType::VectorRegisterFile;
  // The mock tensor register file shares the mac_width alignment of the real one. An alignment of
  // 0 is refused before the remainder uses it, and the fault text states the condition that should
  // have held.
  const uint64_t alignment = vector ? 4 * uint64_t{config.ve_max_access_width} : config.mac_width;
  if (alignment == 0 || write.rf_offset % alignment != 0) {
    return write_fault(fmt::format("rf_offset {} % {} {} == 0", write.rf_offset,
                                   vector ? "ve_processing_width" : "mac_width", alignment));
  }
  // The mock kind has no capacity limit. For the others the end of the write counts, not its
  // length: offset 64 plus 256 written bytes requires 320, and an end equal to the capacity still
  // passes.
  if (write.register_file_type != RegisterFileType::MockTensorRegisterFile) {
    const uint64_t capacity = vector ? 4 * uint64_t{config.ve_register_file_size} : config.register_file_size;
    const std::optional<uint64_t> required = base::checked_add(write.rf_offset, written);
    if (!required)
      return write_fault(fmt::format("rf_offset {} + {} written bytes pass 64 bits", write.rf_offset, written));
    if (*required > capacity) return base::unexpected(base::Report(npu_config::InsufficientRegisterFile{*required}));
  }
  if (!vector && write.write_valid_flits_per_period > write.write_flits_per_period) {
    return write_fault(fmt::format("write_valid_flits_per_period {} <= write_flits_per_period {}",
                                   write.write_valid_flits_per_period, write.write_flits_per_period));
  }
  return {};
}

}  // namespace

base::Result<uint64_t, base::Report> written_bytes(const WriteToRegisterFile& write) {
  if (write.flit_size == 0) return base::unexpected(base::Report("the flit_size of a register-file write is 0"));
  if (write.write_flits_per_period == 0) {
    return base::unexpected(base::Report("the write_flits_per_period of a register-file write is 0"));
  }
  // With rf_size 320, flits of 32 bytes, W = 4 and V = 3 there are 10 flits: 2 periods and 2 left
  // over. That stores 3 * 2 + min(2, 3) = 8 flits, or 256 bytes. The minimum is needed because
  // valid flits lead their period, so a cut-off period stores at most V.
  const uint64_t flits = write.rf_size / write.flit_size;
  const uint64_t periods = flits / write.write_flits_per_period;
  const uint64_t rest = flits % write.write_flits_per_period;
  const uint64_t valid = write.write_valid_flits_per_period;
  const std::optional<uint64_t> in_periods = base::checked_mul(valid, periods);
  const std::optional<uint64_t> stored =
      in_periods ? base::checked_add(*in_periods, std::min(rest, valid)) : std::nullopt;
  const std::optional<uint64_t> bytes = stored ? base::checked_mul(*stored, write.flit_size) : std::nullopt;
  if (!bytes) return base::unexpected(base::Report("the written bytes of a register-file write pass 64 bits"));
  return *bytes;
}

base::Result<void, base::Report> verify(const WriteToRegisterFile& write) {
  const npu_ir_common::BufferShape buffer = VL_TRY(npu_ir_common::MultiShape(write.source_shape).to_buffer_shape());
  const uint64_t written = VL_TRY(written_bytes(write));
  VL_TRY(check_register_file_limits(write, written));
  const uint64_t width = npu_config::global_config().fetch_network_width;
  if (width == 0 || write.rf_size % width != 0) {
    return write_fault(fmt::format("rf_size {} % fetch_network_width {} == 0", write.rf_size, width));
  }
  const uint64_t flit_elements = VL_TRY(codegen_elements(write.element_type, write.flit_size));
  // The source's tail must be padded to exactly one flit: a 32-byte flit of 16-bit elements asks
  // for an alignment of 16.
  if (buffer.tail_shape_alignment != flit_elements) {
    return write_fault(
        fmt::format("invalid tail shape alignment: input_shape.tail_shape_alignment() ({}) != "
                    "self.element_type.codegen_length_from_bytes(self.flit_size) ({})",
                    buffer.tail_shape_alignment, flit_elements));
  }
  return {};
}

base::Result<WriteToRegisterFile, base::Report> make_register_file_write(
    WriteToRegisterFile fields, const npu_ir_common::MultiShapeAxisMap& axis_replacements,
    std::optional<bool> double_flit) {
  WriteToRegisterFile write = std::move(fields);
  write.source_shape.update_axes_from_map(axis_replacements);
  const uint64_t width = npu_config::global_config().fetch_network_width;
  // Overwrites any flit_size the caller passed. It must be set before verify, which derives both
  // the written bytes and the expected tail alignment from it.
  write.flit_size = double_flit.value_or(false) ? 2 * width : width;
  if (auto checked = verify(write); !checked) {
    return base::unexpected(std::move(checked.error()).context(base::pretty_debug_string(write)));
  }
  return write;
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const WriteToRegisterFile& write) {
  npu_ir_common::BufferShape source = VL_TRY(npu_ir_common::MultiShape(write.source_shape).to_buffer_shape());
  const uint64_t in_slice_volume = VL_TRY(write.source_shape.in_slice_volume());
  // All three conditions must hold for the source layout to survive the write. A single miss, such
  // as V = 3 with W = 4, leads to the flat shape below.
  if (write.write_flits_per_period == write.write_valid_flits_per_period && write.data_offset == 0 &&
      write.rf_size >= in_slice_volume) {
    return source;
  }
  const uint64_t written = VL_TRY(written_bytes(write));
  npu_ir_common::TaggedShape tail;
  // The source's in-slice and tail axes are given up and only the element count remains: 256
  // written bytes of 16-bit elements become one axis of 128.
  tail.inner.push_back({npu_ir_common::AxisTag{}, VL_TRY(codegen_elements(write.element_type, written))});
  const uint64_t alignment =
      VL_TRY(codegen_elements(write.element_type, npu_config::global_config().fetch_width_in_sram_units()));
  return configured_buffer_shape(std::move(source.partitioning_shape), {}, std::move(tail), alignment);
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const LoadRegisterFile& load) {
  // Evaluated before the branch, so a network without an output shape fails the call even where
  // the write's own shape would be returned.
  npu_ir_common::BufferShape network = VL_TRY(output_buffer_shape(load.fetch_network));
  const WriteToRegisterFile& write = load.write_to_rf;
  if (write.data_offset != 0 || write.rf_size < VL_TRY(write.source_shape.in_slice_volume())) {
    return output_shape(write);
  }
  // Replaces the tail axes only; the network's tail alignment and outer parts stay.
  network.tail_shape = load.fetch_sequencer.sequencer.source_shape.tail_shape;
  return network;
}

npu_ir_common::ElementType output_element_type(const LoadRegisterFile& load) { return load.write_to_rf.element_type; }

bool debug_fmt(base::DebugWriter& writer, const WriteToRegisterFile& write) {
  // A failure here becomes text in angle brackets instead of ending the rendering, so a write that
  // has just failed verification can still be printed.
  const base::Result<npu_ir_common::BufferShape, base::Report> written = output_shape(write);
  const auto number = [](uint64_t value) {
    // Captures by copy because the parameter is gone by the time the writer calls the lambda.
    return [value](base::DebugWriter& w) { return base::render_debug(w, value); };
  };
  return writer.record("WriteToRegisterFile")
      .field("register_file_type",
             [&](base::DebugWriter& w) { return base::render_debug(w, write.register_file_type); })
      .field("input_shape", [&](base::DebugWriter& w) { return w.write(fmt::format("{}", write.source_shape)); })
      .field("output_shape",
             [&](base::DebugWriter& w) {
               return w.write(written ? fmt::format("{}", *written) : fmt::format("<{}>", written.error().message()));
             })
      .field("element_type", [&](base::DebugWriter& w) { return base::render_debug(w, write.element_type); })
      .field("data_offset", number(write.data_offset))
      .field("rf_offset", number(write.rf_offset))
      .field("rf_size", number(write.rf_size))
      .field("write_flits_per_period", number(write.write_flits_per_period))
      .field("write_valid_flits_per_period", number(write.write_valid_flits_per_period))
      .field("interleaving_flit_count", number(write.interleaving_flit_count))
      .finish();
}

}  // namespace npu_ir
