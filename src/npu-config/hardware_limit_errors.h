// The typed errors of two hardware limits of the tensor unit: a register-file write that runs
// past the end of its register file, and a fetch-network broadcast packet of an unsupported
// size. Neither has a cause; a report made from one shows its message.
#pragma once

#include <fmt/core.h>

#include <cstdint>

#include "base/reflect.h"

namespace npu_config {

// `required`: the register-file space the write needs, its start offset not counted.
struct InsufficientRegisterFile {
  uint64_t required = 0;
  friend bool operator==(const InsufficientRegisterFile&, const InsufficientRegisterFile&) = default;
  friend fmt::appender format_display(fmt::appender out, const InsufficientRegisterFile& error) {
    return fmt::format_to(out, "insufficient register file: required {}", error.required);
  }
};
VL_RECORD(InsufficientRegisterFile, "InsufficientRegisterFile", required)

// `words_per_packet`: the packet size in SRAM access widths; 1 to 65535 are supported.
struct UnsupportedBroadcastKind {
  uint64_t words_per_packet = 0;
  friend bool operator==(const UnsupportedBroadcastKind&, const UnsupportedBroadcastKind&) = default;
  friend fmt::appender format_display(fmt::appender out, const UnsupportedBroadcastKind& error) {
    return fmt::format_to(out, "unsupported broadcast kind, words_per_packet = {}", error.words_per_packet);
  }
};
VL_RECORD(UnsupportedBroadcastKind, "UnsupportedBroadcastKind", words_per_packet)

}  // namespace npu_config
