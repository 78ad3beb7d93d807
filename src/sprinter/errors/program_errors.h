// ProgramLoadError: why a compiled NPU task cannot be loaded onto a core. Besides the NPU
// errors of the core (not an NPU, out of DRAM, a failed write), every case is a fault of the
// task as the model file describes it, found before anything is written to the device.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/npu_error.h"

namespace sprinter {

namespace program_load_error {

struct Npu {
  NpuError error;
};
VL_TUPLE_RECORD(Npu, "Npu", error)

// A process-wide setting the load needs cannot be used.
struct Setting {
  std::string message;
};
VL_TUPLE_RECORD(Setting, "Setting", message)

struct TooManyIoBlocks {
  uint64_t count = 0;
};
VL_TUPLE_RECORD(TooManyIoBlocks, "TooManyIoBlocks", count)

// An input or output placed in an I/O block the task does not have.
struct IoBlockIndex {
  uint64_t len = 0;
  uint64_t index = 0;
};
VL_RECORD(IoBlockIndex, "IoBlockIndex", len, index)

struct SharedIoBlock {};
VL_RECORD(SharedIoBlock, "SharedIoBlock")

VL_ENUM_CLASS(IoSide, uint8_t, Input, Output)

// The extent offset + rounded size of input (or output) `index` passes its block's end.
struct ExtentOutOfBlock {
  IoSide side = IoSide::Input;
  uint64_t index = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t block = 0;
  uint64_t block_size = 0;
};
VL_RECORD(ExtentOutOfBlock, "ExtentOutOfBlock", side, index, offset, size, block, block_size)

// A binary, rounded to 256 bytes, larger than one unit of the instruction memory.
struct BinaryTooLarge {
  uint64_t size = 0;
  uint64_t unit_size = 0;
};
VL_RECORD(BinaryTooLarge, "BinaryTooLarge", size, unit_size)

// A weight buffer longer than the block it is loaded into.
struct WeightOverrun {
  uint64_t len = 0;
  uint64_t size = 0;
};
VL_RECORD(WeightOverrun, "WeightOverrun", len, size)

// A binary whose kept backtraces are too many for the 16-bit profile word count (2 per record).
struct ProfileCountOverflow {
  uint64_t binary = 0;
  uint64_t records = 0;
};
VL_RECORD(ProfileCountOverflow, "ProfileCountOverflow", binary, records)

// A size of the task that, rounded to 256 bytes or summed, leaves the 64-bit range.
struct SizeOverflow {};
VL_RECORD(SizeOverflow, "SizeOverflow")

// The temporary DRAM a run of the task needs (its I/O blocks and profile regions, each rounded
// to 256 bytes) exceeds the core's DRAM.
struct AreaTooLarge {
  NpuDevice core;
  uint64_t dram_size = 0;
};
VL_RECORD(AreaTooLarge, "AreaTooLarge", core, dram_size)

}  // namespace program_load_error

// Each variant's message is written beside it in `display` (program_errors.cpp).
class ProgramLoadError
    : public std::variant<program_load_error::Npu, program_load_error::Setting, program_load_error::TooManyIoBlocks,
                          program_load_error::IoBlockIndex, program_load_error::SharedIoBlock,
                          program_load_error::ExtentOutOfBlock, program_load_error::BinaryTooLarge,
                          program_load_error::WeightOverrun, program_load_error::ProfileCountOverflow,
                          program_load_error::SizeOverflow, program_load_error::AreaTooLarge> {
 public:
  using variant::variant;
  ProgramLoadError(NpuError error) : variant(program_load_error::Npu{std::move(error)}) {}  // NOLINT: the conversion
  friend fmt::appender format_display(fmt::appender out, const ProgramLoadError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};
// Npu: the NPU error's own causes; the others none.
std::vector<std::string> error_causes(const ProgramLoadError& error);

}  // namespace sprinter
