/*
 * Translates raw status codes into PertStatus and statuses into text. The numeric value links the
 * two: a code is range-checked and cast, and the status then indexes the message table, so the
 * enumerators and the strings must stay in the same order.
 */
#include "hal2/pert_status.h"

#include <array>

namespace hal2 {

namespace {

// Indexed by the code.
constexpr std::array<std::string_view, kPertStatusCount> kMessages = {
    "Success",
    "Invalid configuration",
    "Invalid PE ID",
    "Invalid DRAM address",
    "Invalid memory size",
    "Invalid data index",
    "Invalid handler index",
    "Invalid operand index",
    "Parse failed",
    "Invalid alignment",
    "NPU interrupted",
    "Invalid value count",
    "NPU wait failed",
    "NPU wait timeout",
    "Invalid parameter ID",
    "Invalid operand type",
    "Invalid DRAM size",
    "Invalid SRAM address",
    "DRAM allocation failed",
    "Buffer allocation failed",
    "Set parameter failed",
    "Incompatible confiugration",
    "Insufficient SRAM",
    "No device",
    "Read program counter failed",
    "Program binary from dram failed",
    "Program binary failed",
    "Write to DRAM failed",
    "Read from DRAM failed",
    "Write to SRAM failed",
    "Read from SRAM failed",
    "Interrupt failed",
    "Send oeprand failed",
    "Device busy",
    "Destroy failed",
    "Channel failed",
    "Profile queue allocation failed",
    "Profile queue deallocation failed",
    "Get profile queue capacity failed",
    "Profile queue pop failed",
    "Invalid profile UID",
    "Invalid profile type index",
    "Profile begin task failed",
    "Get profile queue base failed",
    "Profiling in progress within pert",
    "Unknown failure",
    "Notify or Await map overflow",
};

// Ties the count to the last enumerator, 46 + 1 = 47. A table that is one string short still
// compiles and ends in an empty message, so add each string together with its enumerator.
static_assert(static_cast<size_t>(PertStatus::NotifyAwaitOverflow) + 1 == kPertStatusCount);

}  // namespace

std::optional<PertStatus> pert_status_from_code(uint32_t code) {
  // Compared at full width before the cast narrows to 8 bits; otherwise 256 would become 0,
  // Success.
  if (code >= kPertStatusCount) return std::nullopt;
  return static_cast<PertStatus>(code);
}

// The view points at a string literal, so it stays valid. A value cast from outside the range
// makes at() throw.
std::string_view message(PertStatus status) { return kMessages.at(static_cast<size_t>(status)); }

fmt::appender format_display(fmt::appender out, PertStatus status) {
  return fmt::format_to(out, "{}", message(status));
}

}  // namespace hal2
