// Sizes in NPU DRAM: programs, I/O blocks and temporaries take whole units of 256 bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "base/arith.h"

namespace sprinter::internal {

inline constexpr uint64_t kDramUnit = 256;
// A core's profile record takes 16 bytes of its DRAM profile region.
inline constexpr uint64_t kProfileRecordBytes = 16;

// `size` rounded up to whole units; nothing when that leaves the 64-bit range.
constexpr std::optional<uint64_t> round_up_dram(uint64_t size) {
  const std::optional<uint64_t> padded = base::checked_add(size, kDramUnit - 1);
  if (!padded) return std::nullopt;
  return *padded / kDramUnit * kDramUnit;
}

}  // namespace sprinter::internal
