/*
 * Backs the memory with one anonymous private mapping, made by the first access within range and
 * shared by later ones; the destructor unmaps it if it was made.
 */
#include "npu-emulator/card_memory.h"

#include <sys/mman.h>

namespace npu_emulator {

CardMemory::~CardMemory() {
  if (uint8_t* const* data = data_.get()) ::munmap(*data, size_);
}

std::optional<std::span<uint8_t>> CardMemory::bytes(uint64_t offset, uint64_t length) {
  // Subtracting avoids overflow in offset + length: with size_ 100, offset 90 allows length 10.
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  uint8_t* const* data = data_.get_or_try_init([&]() -> std::optional<uint8_t*> {
    void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return std::nullopt;
    return static_cast<uint8_t*>(memory);
  });
  if (data == nullptr) return std::nullopt;
  return std::span<uint8_t>(*data + offset, length);
}

}  // namespace npu_emulator
