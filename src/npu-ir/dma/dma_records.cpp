/*
 * Renders DMA descriptors and commands as readable text, appending to the caller's output. A
 * command prints its two memory kinds once, then one block per bundle. Both ends of a block use
 * the same helpers, one for the kind's name and one for the base address.
 */
#include "npu-ir/dma/dma_records.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "npu-config/locations.h"

namespace npu_ir {
namespace {

using npu_ir_common::BufferType;

// "dram", "spm", .., "vacc".
std::string memory_text(BufferType type) {
  // The text comes from the enumerator's name, so renaming an enumerator changes the output.
  std::string text(base::reflect::enumerator_name(type));
  // The cast to unsigned char matters because std::tolower is undefined for most negative values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

fmt::appender append_address(fmt::appender out, BufferType type, int64_t address) {
  switch (type) {
    case BufferType::Dram: return fmt::format_to(out, "{}", npu_config::DramLocation::from_address(address));
    case BufferType::Sram: return fmt::format_to(out, "{}", npu_config::SramLocation::from_address(address));
    // A memory kind added later lands here and prints as a plain number.
    default: return fmt::format_to(out, "{}", address);
  }
}

}  // namespace

fmt::appender format_display(fmt::appender out, const DmaDescriptor& descriptor) {
  return fmt::format_to(out, "axis={}={} batch={} desc_idx(src,dst)={},{} offset(batch,sparse)={},{}",
                        descriptor.axis.tag, descriptor.axis.size, descriptor.batch_tag,
                        descriptor.source_descriptor_index, descriptor.destination_descriptor_index,
                        descriptor.batch_axis_offset, descriptor.sparse_axis_offset);
}

fmt::appender format_display(fmt::appender out, const DmaCommand& command) {
  out = fmt::format_to(out, "Type: {} to {}\n", memory_text(command.input_type), memory_text(command.output_type));
  for (const npu_ir_common::Bundle& bundle : command.bundles) {
    // Index 0 is the source and index 1 the destination, matching bases.first and bases.second.
    const auto sides = bundle.sides();
    out = fmt::format_to(out, "<src base> {}Address=", memory_text(command.input_type));
    out = append_address(out, command.input_type, bundle.bases.first);
    out = fmt::format_to(out, "\n{}\n<dst base> {}Address=", sides[0], memory_text(command.output_type));
    out = append_address(out, command.output_type, bundle.bases.second);
    out = fmt::format_to(out, "\n{}\n{}\n", sides[1], std::string(40, '-'));
  }
  return out;
}

}  // namespace npu_ir
