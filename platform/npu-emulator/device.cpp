/*
 * Reserves a device's instruction memory on the first in-range request, hands out bounds-checked
 * spans of it and unmaps it in the destructor.
 */
#include "npu-emulator/device.h"

#include <sys/mman.h>

namespace npu_emulator {

Device::~Device() {
  if (instruction_memory_ != nullptr) ::munmap(instruction_memory_, kInstructionMemorySize);
}

std::optional<std::span<uint8_t>> Device::instruction_memory(uint64_t offset, uint64_t length) {
  // Comparing with the room left after offset avoids overflow in offset + length; offset at the
  // very end passes only with length 0.
  if (offset > kInstructionMemorySize || length > kInstructionMemorySize - offset) return std::nullopt;
  std::call_once(instruction_memory_once_, [&] {
    void* memory = ::mmap(nullptr, kInstructionMemorySize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory != MAP_FAILED) instruction_memory_ = static_cast<uint8_t*>(memory);
  });
  if (instruction_memory_ == nullptr) return std::nullopt;
  return std::span<uint8_t>(instruction_memory_ + offset, length);
}

}  // namespace npu_emulator
