#include "npu-emulator/card_memory.h"

#include <sys/mman.h>

namespace npu_emulator {

CardMemory::~CardMemory() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

std::optional<std::span<uint8_t>> CardMemory::bytes(uint64_t offset, uint64_t length) {
  if (offset > size_ || length > size_ - offset) return std::nullopt;
  std::call_once(reserved_, [&] {
    void* memory = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory != MAP_FAILED) data_ = static_cast<uint8_t*>(memory);
  });
  if (data_ == nullptr) return std::nullopt;
  return std::span<uint8_t>(data_ + offset, length);
}

}  // namespace npu_emulator
