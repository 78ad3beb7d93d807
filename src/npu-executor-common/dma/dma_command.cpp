/*
 * Runs a DMA command as a series of byte copies between two host buffers. Each bundle's two sides
 * are planned as loop nests, their bases and strides are translated from device addresses to
 * buffer offsets, and two address generators then step together, giving one source and one
 * destination per run. An AddressMap per side, built once for the command, carries what the
 * translation needs. The output buffer is shared by the bundles, so they run in order and a later
 * one overwrites what an earlier one wrote.
 */
#include "npu-executor-common/dma/dma_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "base/arith.h"
#include "npu-config/global_config.h"
#include "npu-config/locations.h"
#include "npu-executor-common/dma/address_generator.h"
#include "npu-executor-common/dma/dma_side_plan.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir/dma/dma_records.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::BufferType;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using Report = base::Report;

// Sizes in bytes are computed from the element type, and these two kinds have no whole number of
// bytes per element. The output is checked for each command, an input only when it lies in DRAM.
base::Result<void, Report> check_byte_sized(const TensorLike& tensor, const char* side) {
  const ElementKind kind = tensor.element_type.kind();
  if (kind == ElementKind::RawInt5 || kind == ElementKind::RawInt9) {
    return base::unexpected(
        Report(fmt::format("the {} of a DMA command has {} elements, without a byte size", side, tensor.element_type)));
  }
  return {};
}

// How the addresses of one side become offsets of its tensor's buffer.
struct AddressMap {
  BufferType memory = BufferType::Spm;
  // Stays 0 for the other memory kinds, whose translation does not read it.
  int64_t tensor_dram_bytes = 0;  // Dram: the tensor's bytes on one device
  uint64_t sram_bytes = 0;        // Sram: the tensor's bytes, split over the slices when translated
  const char* side = "";
};

// Offsets are signed, so a byte count above the int64 maximum is refused here instead of turning
// negative in the cast.
base::Result<int64_t, Report> signed_bytes(uint64_t bytes) {
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::unexpected(Report(fmt::format("a DMA tensor of {} bytes", bytes)));
  }
  return static_cast<int64_t>(bytes);
}

// The SRAM size comes from the caller because the two sides measure it differently: the input by
// its buffer's length, the output by its shape and element type. The DRAM size is worked out here
// from the shape, and only for a DRAM side, so a shape without a volume is no error elsewhere.
base::Result<AddressMap, Report> address_map(BufferType memory, const TensorLike& tensor, uint64_t sram_bytes,
                                             const char* side) {
  AddressMap map;
  map.memory = memory;
  map.sram_bytes = sram_bytes;
  map.side = side;
  if (memory == BufferType::Dram) {
    VL_TRY(check_byte_sized(tensor, side));
    const uint64_t volume = VL_TRY(tensor.shape.volume());
    const uint64_t bytes =
        VL_TRY(npu_ir_common::element_bytes(tensor.element_type, volume, npu_ir_common::ByteCount::Calculation));
    map.tensor_dram_bytes = VL_TRY(signed_bytes(bytes));
  }
  return map;
}

// The tensor's bytes in one slice. Checked where a bundle's addresses are translated, so that a
// command without bundles leaves its output as it is.
base::Result<int64_t, Report> slice_bytes(const AddressMap& map) {
  const uint64_t slices = npu_config::global_config().num_slices_per_execution();
  if (slices == 0) return base::unexpected(Report("an SRAM side of a DMA command on a configuration of no slices"));
  // With 8 slices, 4096 bytes give 512 a slice, while 4100 bytes are an error since 4 would be
  // left over.
  if (map.sram_bytes % slices != 0) {
    return base::unexpected(Report(
        fmt::format("the {} bytes of the DMA {} do not divide into {} slices", map.sram_bytes, map.side, slices)));
  }
  return signed_bytes(map.sram_bytes / slices);
}

base::Result<int64_t, Report> translated(const AddressMap& map, int64_t address, int64_t slice) {
  switch (map.memory) {
    case BufferType::Dram: {
      const npu_config::Config::DramSplit split = npu_config::global_config().split_dram_address(address);
      // The quotient counts devices and the remainder is the place within one. Quotient 2 and
      // remainder 64 in a tensor of 4096 bytes per device give 2 * 4096 + 64 = 8256. Both steps
      // are checked for overflow.
      const std::optional<int64_t> devices = base::checked_mul(split.quotient, map.tensor_dram_bytes);
      const std::optional<int64_t> offset = devices ? base::checked_add(*devices, split.remainder) : std::nullopt;
      if (!offset) {
        return base::unexpected(
            Report(fmt::format("the DRAM address {} lies past the 64-bit range in a tensor of {} bytes per device",
                               address, map.tensor_dram_bytes)));
      }
      return *offset;
    }
    case BufferType::Sram: return npu_config::SramLocation::from_address(address).to_address(slice);
    default: return address;
  }
}

// The plan with its base and strides as offsets of the tensor's buffer; strides keep 32 bits.
base::Result<dma::DmaSidePlan, Report> translated(const AddressMap& map, dma::DmaSidePlan plan) {
  if (map.memory != BufferType::Dram && map.memory != BufferType::Sram) return plan;
  // A DRAM side does not use the slice size, so it passes 0 and skips the divisibility check.
  const int64_t slice = map.memory == BufferType::Sram ? VL_TRY(slice_bytes(map)) : 0;
  plan.base = VL_TRY(translated(map, plan.base, slice));
  // Strides go through the same mapping as the base: a stride with quotient 1 and remainder 0
  // becomes the tensor's bytes on one device, which is the distance between two devices' parts in
  // the host buffer.
  for (int32_t& stride : plan.strides) stride = static_cast<int32_t>(VL_TRY(translated(map, stride, slice)));
  return plan;
}

// No modulus is passed, so next() reports a negative address as an error. copy_bundle relies on
// that when it casts the addresses to unsigned.
base::Result<dma::AddressGenerator, Report> generator_of(const dma::DmaSidePlan& plan) {
  return dma::AddressGenerator::over(plan.sizes, plan.strides, plan.base);
}

struct Windows {
  std::span<const uint8_t> input;
  IrBuffer* output = nullptr;
};

// Sides are ordered source, then destination. Both are planned before either is translated, so a
// planning error of the destination comes ahead of a translation error of the source.
base::Result<void, Report> copy_bundle(const npu_ir_common::Bundle& bundle, const AddressMap& source_map,
                                       const AddressMap& destination_map, Windows windows) {
  const auto sides = bundle.sides();
  const dma::DmaSidePlan source_plan = VL_TRY(dma::plan_dma_side(sides[0]));
  const dma::DmaSidePlan destination_plan = VL_TRY(dma::plan_dma_side(sides[1]));
  // Read from the plan before translation, because a translated stride is a distance in the host
  // buffer and no longer the number of bytes to move. It is 0 when no source axis takes a loop,
  // and the bundle then copies nothing.
  const int64_t run = source_plan.strides[0];
  if (run < 0) {
    return base::unexpected(
        Report(fmt::format("the run length {} of a DMA bundle (its source's innermost stride) "
                           "is negative",
                           run)));
  }
  const dma::DmaSidePlan source_offsets = VL_TRY(translated(source_map, source_plan));
  const dma::DmaSidePlan destination_offsets = VL_TRY(translated(destination_map, destination_plan));
  dma::AddressGenerator sources = VL_TRY(generator_of(source_offsets));
  dma::AddressGenerator destinations = VL_TRY(generator_of(destination_offsets));
  const auto input_len = static_cast<uint64_t>(windows.input.size());
  const uint64_t output_len = windows.output->len();
  std::span<uint8_t> output;
  for (;;) {
    const std::optional<int64_t> source = VL_TRY(sources.next());
    const std::optional<int64_t> destination = VL_TRY(destinations.next());
    // Both generators have been advanced by now, so two nests with the same number of positions
    // run out in the same round. If one is left over, the loop nests disagree; the runs copied so
    // far are dropped with the result.
    if (!source || !destination) {
      if (!source && !destination) return {};
      return base::unexpected(
          Report(fmt::format("the {} side of a DMA bundle ended before the other", source ? "destination" : "source")));
    }
    const auto from = static_cast<uint64_t>(*source);
    // With an input of 100 bytes and a run of 32, a source at 64 copies 32 bytes, one at 96 copies
    // 4 and one at 100 or later copies none. Testing from < input_len first keeps the subtraction
    // from wrapping.
    const uint64_t length = from < input_len ? std::min(input_len - from, static_cast<uint64_t>(run)) : 0;
    const auto to = static_cast<uint64_t>(*destination);
    // Comparing with output_len - to avoids the overflow that to + length could have. The test
    // comes before the skip of empty runs, so a destination past the output's end is an error even
    // when nothing would be copied; one exactly at the end passes with length 0.
    if (to > output_len || length > output_len - to) {
      return base::unexpected(
          Report(fmt::format("a DMA run of {} bytes at {} leaves the output of {} bytes", length, to, output_len)));
    }
    if (length == 0) continue;
    // The mutable span is taken at the first run that has bytes, because taking it may copy memory
    // shared with another tensor. A bundle that copies nothing leaves the sharing as it is.
    if (output.data() == nullptr) output = windows.output->as_mut_slice();
    std::memcpy(output.data() + to, windows.input.data() + from, length);
  }
}

}  // namespace

base::Result<IrBuffer, Report> calculate_dma_command(const npu_ir::DmaCommand& command, const TensorLike& input,
                                                     const TensorLike* shared_input, const TensorLike& output) {
  VL_TRY(check_byte_sized(output, "output"));
  const uint64_t output_bytes = VL_TRY(output.shape.size_in_bytes(output.element_type));
  const AddressMap source_map = VL_TRY(address_map(command.input_type, input, input.buffer.len(), "input"));
  const AddressMap destination_map = VL_TRY(address_map(command.output_type, output, output_bytes, "output"));
  // A shared input gives the starting bytes and also fixes the length that copy_bundle checks
  // against; output_bytes then serves only the SRAM translation of the destination.
  IrBuffer result = shared_input != nullptr ? shared_input->buffer : IrBuffer::allocate(output_bytes);
  // A second hold on the input: should the output share its memory, the output writes to a copy.
  const IrBuffer held = input.buffer;
  for (const npu_ir_common::Bundle& bundle : command.bundles) {
    VL_TRY(copy_bundle(bundle, source_map, destination_map, Windows{held.as_slice(), &result}));
  }
  return result;
}

}  // namespace npu_executor_common
