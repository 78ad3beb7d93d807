// Memory of an emulated device that the host reaches only through the card: instruction
// memory and SRAM. Reserved at first use and costing only what is written; a reservation the
// process's memory refused is tried again at the next use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace npu_emulator {

class CardMemory {
 public:
  explicit CardMemory(uint64_t size) : size_(size) {}
  CardMemory(const CardMemory&) = delete;
  CardMemory& operator=(const CardMemory&) = delete;
  ~CardMemory();

  uint64_t size() const { return size_; }
  // The bytes [offset, offset + length), or nothing past the end (or when no memory is left).
  std::optional<std::span<uint8_t>> bytes(uint64_t offset, uint64_t length);

 private:
  uint64_t size_;
  std::mutex reserving_;
  std::atomic<uint8_t*> data_{nullptr};
};

}  // namespace npu_emulator
