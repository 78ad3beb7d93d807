/*
 * Checks block sizes against the DRAM unit and lays equal ranges end to end, advancing the
 * caller's offset.
 */
#include "sprinter/program/block_layout.h"

#include <fmt/format.h>

#include "base/arith.h"
#include "base/panic.h"
#include "sprinter/internal/dram_units.h"

namespace sprinter {

void check_io_block_size(uint64_t size) {
  if (size % internal::kDramUnit != 0) {
    base::panic_assert_eq_failed(fmt::format("{}", size % internal::kDramUnit), "0",
                                 "the size of IoBlock must be aligned by 256");
  }
}

// From offset 0x100, three ranges of 0x40 start at 0x100, 0x140 and 0x180 and leave `offset` at
// 0x1c0, ready for the next call.
std::vector<Subspan> consecutive_ranges(uint64_t& offset, uint64_t size, uint64_t count) {
  std::vector<Subspan> ranges;
  ranges.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::optional<uint64_t> end = base::checked_add(offset, size);
    if (!end) base::panic("alloc_size overflow");
    ranges.push_back(Subspan{offset, size});
    offset = *end;
  }
  return ranges;
}

}  // namespace sprinter
