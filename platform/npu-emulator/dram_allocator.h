// The card's allocator of a chip's DRAM, for the native library's allocation calls: blocks
// inside the window of the asking device, first fit, every block aligned to and rounded up to
// 256 bytes; the blocks of the chip's devices never overlap. Addresses are chip addresses,
// like those of the library's DRAM transfers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace npu_emulator {

class DramAllocator {
 public:
  static constexpr uint64_t kAlignment = 256;

  // A block of at least `size` bytes (at least one) in [window_base, window_base +
  // window_size), or nothing when no gap there is large enough.
  std::optional<uint64_t> allocate(uint64_t window_base, uint64_t window_size, uint64_t size);
  // False for an address no block starts at.
  bool free(uint64_t address);

 private:
  std::mutex mutex_;
  std::map<uint64_t, uint64_t> blocks_;  // start -> size
};

}  // namespace npu_emulator
