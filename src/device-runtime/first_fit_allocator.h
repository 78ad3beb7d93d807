// Taken ranges of a linear address space, allocated first fit: the lowest free range that
// holds a request wins. It owns no memory and never touches what the addresses name; its
// owner serialises the calls.
#pragma once

#include <cstdint>
#include <map>

#include "base/report.h"
#include "base/result.h"

namespace device_runtime {

class FirstFitAllocator {
 public:
  using Blocks = std::map<uint64_t, uint64_t>;

  // Where a request fits, not taken yet.
  struct Fit {
    uint64_t start = 0;
    uint64_t end = 0;
    Blocks::const_iterator next;  // the first block behind it
  };
  // Why a request fits nowhere: where its block would have ended (beyond 64 bits for a size
  // near 2^64), past the capacity.
  struct Shortfall {
    unsigned __int128 end = 0;
    uint64_t capacity = 0;
  };

  // Blocks start at multiples of `align` (which must not be 0) and end at most at `capacity`.
  FirstFitAllocator(uint64_t capacity, uint64_t align) : capacity_(capacity), align_(align) {}

  // The lowest free range for a block of `size` rounded up to the alignment (a size of 0
  // takes one granule). Changes nothing: the caller may check the start before it takes it.
  base::Result<Fit, Shortfall> find(uint64_t size) const;
  // Records the block of a fit found with no allocation or release since.
  void take(const Fit& fit);

  // find, then take; the shortfall as "out of memory, requested: {end}, capacity: {capacity}".
  base::Result<uint64_t, base::Report> allocate(uint64_t size);

  // Gives back the block that starts at `address` and yields its length; any other address
  // fails with "invalid memory address: {address}" and changes nothing.
  base::Result<uint64_t, base::Report> free(uint64_t address);

  uint64_t capacity() const noexcept { return capacity_; }
  // Start to end (exclusive) of every block, in address order.
  const Blocks& blocks() const noexcept { return blocks_; }

 private:
  uint64_t capacity_;
  uint64_t align_;
  Blocks blocks_;
};

}  // namespace device_runtime
