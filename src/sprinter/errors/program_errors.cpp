#include "sprinter/errors/program_errors.h"

#include "base/overloaded.h"

namespace sprinter {

fmt::appender ProgramLoadError::display(fmt::appender out) const {
  namespace e = program_load_error;
  return base::visit_text(
      *this, [&](const e::Npu& v) { return fmt::format_to(out, "{}", v.error); },
      [&](const e::Setting& v) { return fmt::format_to(out, "{}", v.message); },
      [&](const e::TooManyIoBlocks& v) {
        return fmt::format_to(out, "A task of {} I/O blocks exceeds the 252 that a launch can address", v.count);
      },
      [&](const e::IoBlockIndex& v) {
        return fmt::format_to(out, "index out of bounds: the len is {} but the index is {}", v.len, v.index);
      },
      [&](const e::SharedIoBlock&) {
        return fmt::format_to(out,
                              "No I/O block can be currently used both for inputs and outputs due to the complexity.");
      },
      [&](const e::ExtentOutOfBlock& v) {
        const bool input = v.side == e::IoSide::Input;
        return fmt::format_to(
            out, "{} {}{} refers to the extent {:#x}+{:x} of I/O block b{} which is only {:#x} bytes long",
            input ? "Input" : "Output", input ? "i" : "o", v.index, v.offset, v.size, v.block, v.block_size);
      },
      [&](const e::BinaryTooLarge& v) {
        return fmt::format_to(out, "Expected binary size {} exceeds insn mem unit size {}", v.size, v.unit_size);
      },
      [&](const e::WeightOverrun& v) {
        return fmt::format_to(out, "The weight buffer of {} bytes is longer than its block of {} bytes", v.len, v.size);
      },
      [&](const e::ProfileCountOverflow& v) {
        return fmt::format_to(out, "Binary {} keeps {} backtraces: twice that must fit the 16-bit profile count",
                              v.binary, v.records);
      },
      [&](const e::SizeOverflow&) { return fmt::format_to(out, "alloc_size overflow"); },
      [&](const e::AreaTooLarge& v) {
        return fmt::format_to(out,
                              "alloc_size overflow: the I/O blocks and profile regions of the task need more than the "
                              "{:#x} bytes of DRAM of `{}`",
                              v.dram_size, v.core);
      });
}

std::vector<std::string> error_causes(const ProgramLoadError& error) {
  if (const auto* npu = std::get_if<program_load_error::Npu>(&error)) return error_causes(npu->error);
  return {};
}

}  // namespace sprinter
