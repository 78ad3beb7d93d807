/*
 * Keeps the allocated blocks in a map ordered by start address, which allocate scans for a gap and
 * free erases from, both under one mutex.
 */
#include "npu-emulator/dram_allocator.h"

namespace npu_emulator {

std::optional<uint64_t> DramAllocator::allocate(uint64_t window_base, uint64_t window_size, uint64_t size) {
  if (size == 0 || size > window_size) return std::nullopt;
  const uint64_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  const std::lock_guard lock(mutex_);
  uint64_t candidate = (window_base + kAlignment - 1) / kAlignment * kAlignment;
  const uint64_t end = window_base + window_size;
  // With blocks at 0 and 1024 of 256 bytes each, a 300-byte request rounds to 512, moves to 256
  // and stops there, as 768 bytes are free.
  for (const auto& [start, length] : blocks_) {
    if (start + length <= candidate) continue;
    if (start >= candidate && start - candidate >= rounded) break;
    candidate = start + length;
  }
  if (candidate > end || end - candidate < rounded) return std::nullopt;
  blocks_.emplace(candidate, rounded);
  return candidate;
}

bool DramAllocator::free(uint64_t address) {
  const std::lock_guard lock(mutex_);
  return blocks_.erase(address) == 1;
}

}  // namespace npu_emulator
