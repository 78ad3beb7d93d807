#include "device-runtime/first_fit_allocator.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.h"

namespace device_runtime {

namespace {

// Sizes and ends in 128 bits: a request near the top of the 64-bit range is refused like
// any other that does not fit, never wrapped into one that does.
using Wide = unsigned __int128;

Wide round_up(Wide value, uint64_t align) { return (value + align - 1) / align * align; }

}  // namespace

base::Result<uint64_t, base::Report> FirstFitAllocator::allocate(uint64_t size) {
  if (align_ == 0) base::panic_assertion_failed("align != 0");
  const Wide length = round_up(std::max<uint64_t>(size, 1), align_);
  Wide start = 0;
  for (const auto& [block_start, block_end] : blocks_) {
    if (block_start >= start && block_start - start >= length) break;
    start = round_up(block_end, align_);
  }
  const Wide end = start + length;
  if (end > capacity_) {
    return base::unexpected(base::Report(fmt::format("out of memory, requested: {}, capacity: {}", end, capacity_)));
  }
  blocks_.emplace(static_cast<uint64_t>(start), static_cast<uint64_t>(end));
  return static_cast<uint64_t>(start);
}

base::Result<uint64_t, base::Report> FirstFitAllocator::free(uint64_t address) {
  const auto block = blocks_.find(address);
  if (block == blocks_.end()) {
    return base::unexpected(base::Report(fmt::format("invalid memory address: {}", address)));
  }
  const uint64_t length = block->second - block->first;
  blocks_.erase(block);
  return length;
}

}  // namespace device_runtime
