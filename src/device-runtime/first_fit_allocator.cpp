#include "device-runtime/first_fit_allocator.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.h"

namespace device_runtime {

namespace {

// Sizes and ends in 128 bits: a request near the top of the 64-bit range is refused like
// any other that does not fit, never wrapped into one that does.
using Wide = unsigned __int128;

// One 64-bit division: a 128-bit one costs a call on each block a search walks past.
Wide round_up(uint64_t value, uint64_t align) {
  const uint64_t rest = value % align;
  return rest == 0 ? Wide{value} : Wide{value} + (align - rest);
}

}  // namespace

base::Result<FirstFitAllocator::Fit, FirstFitAllocator::Shortfall> FirstFitAllocator::find(uint64_t size) const {
  if (align_ == 0) base::panic_assertion_failed("align != 0");
  const Wide length = round_up(std::max<uint64_t>(size, 1), align_);
  Wide start = 0;
  Blocks::const_iterator next = blocks_.begin();
  for (; next != blocks_.end(); ++next) {
    if (next->first >= start && next->first - start >= length) break;
    start = round_up(next->second, align_);
  }
  const Wide end = start + length;
  if (end > capacity_) return base::unexpected(Shortfall{end, capacity_});
  return Fit{static_cast<uint64_t>(start), static_cast<uint64_t>(end), next};
}

void FirstFitAllocator::take(const Fit& fit) { blocks_.emplace_hint(fit.next, fit.start, fit.end); }

base::Result<uint64_t, base::Report> FirstFitAllocator::allocate(uint64_t size) {
  const base::Result<Fit, Shortfall> fit = find(size);
  if (!fit) {
    return base::unexpected(
        base::Report(fmt::format("out of memory, requested: {}, capacity: {}", fit.error().end, fit.error().capacity)));
  }
  take(*fit);
  return fit->start;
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
