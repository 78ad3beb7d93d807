// Memory of an emulated device that the host reaches only through the card: instruction
// memory and SRAM. Reserved at first use and costing only what is written; a reservation the
// process's memory refused is tried again at the next use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/once_cell.h"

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
  base::OnceCell<uint8_t*> data_;
};

}  // namespace npu_emulator
