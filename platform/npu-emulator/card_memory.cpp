#include "npu-emulator/card_memory.h"

#include <sys/mman.h>

namespace npu_emulator {

CardMemory::~CardMemory() {
  if (uint8_t* data = data_.load(); data != nullptr) ::munmap(data, size_);
}

std::optional<std::span<uint8_t>> CardMemory::bytes(uint64_t offset, uint64_t length) {
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  uint8_t* data = data_.load(std::memory_order_acquire);
  if (data == nullptr) {
    std::lock_guard lock(reserving_);
    data = data_.load(std::memory_order_relaxed);
    if (data == nullptr) {
      void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (memory == MAP_FAILED) return std::nullopt;
      data = static_cast<uint8_t*>(memory);
      data_.store(data, std::memory_order_release);
    }
  }
  return std::span<uint8_t>(data + offset, length);
}

}  // namespace npu_emulator
