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
  // Blocks start at multiples of `align` (which must not be 0) and end at most at `capacity`.
  FirstFitAllocator(uint64_t capacity, uint64_t align) : capacity_(capacity), align_(align) {}

  // The start of a new block of `size` rounded up to the alignment (a size of 0 takes one
  // granule). Fails with "out of memory, requested: {end}, capacity: {capacity}", end being
  // where the block would have ended, and changes nothing.
  base::Result<uint64_t, base::Report> allocate(uint64_t size);

  // Gives back the block that starts at `address` and yields its length; any other address
  // fails with "invalid memory address: {address}" and changes nothing.
  base::Result<uint64_t, base::Report> free(uint64_t address);

  uint64_t capacity() const noexcept { return capacity_; }
  // Start to end (exclusive) of every block, in address order.
  const std::map<uint64_t, uint64_t>& blocks() const noexcept { return blocks_; }

 private:
  uint64_t capacity_;
  uint64_t align_;
  std::map<uint64_t, uint64_t> blocks_;
};

}  // namespace device_runtime
