// The records of a failed memory allocation: the one carried by the out-of-memory cases of the
// allocation error and of the NPU error, and the refusal of a region allocator.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/reflect.h"

namespace sprinter {

inline constexpr std::string_view kHostMemory = "host memory";
inline constexpr std::string_view kHugePagePool = "host huge page pool";
inline constexpr std::string_view kNpuDram = "NPU DRAM";

struct OutOfMemoryError {
  std::string_view place;  // one of the names above
  uint64_t request_bytes = 0;
  uint64_t request_align = 0;  // 0: no alignment was asked for
  std::optional<uint64_t> avail;
  std::optional<uint64_t> total;
  friend bool operator==(const OutOfMemoryError&, const OutOfMemoryError&) = default;
};
VL_RECORD(OutOfMemoryError, "OutOfMemoryError", place, request_bytes, request_align, avail, total)

// "cannot allocate 0x1000 bytes of [64-byte-aligned ]memory from NPU DRAM" and, by which of
// the two counts are known, ", in which only 0x100 out of 0x10000 bytes are available",
// ", in which only 0x100 bytes are available" or " of 0x10000 bytes".
fmt::appender format_display(fmt::appender out, const OutOfMemoryError& error);

// A region allocator's refusal: where the refused region would have ended (its aligned start
// plus its aligned size) and the allocator's capacity.
struct OutOfMemory {
  uint64_t requested = 0;
  uint64_t capacity = 0;
  friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
};
VL_RECORD(OutOfMemory, "OutOfMemory", requested, capacity)

// "Out of memory (requested: 4352, capacity: 4096)"
fmt::appender format_display(fmt::appender out, const OutOfMemory& error);

}  // namespace sprinter
