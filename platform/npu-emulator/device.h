// One emulated device (a chip and a fused PE range, the unit the runtime on the card serves):
// where its device addresses lie in the chip's DRAM, the notifications posted to it, its
// instruction memory and what init told it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "device-id/device_id.h"
#include "npu-emulator/notifications.h"

namespace npu_emulator {

using device_id::DeviceId;

// One stamp of the PERT profile buffer: an item's begin or end.
struct PertProfileStamp {
  uint64_t item = 0;
  uint8_t kind = 0;
  uint64_t cycle = 0;  // 48 bits
};

// What the last init set, cleared by deinit.
struct PertState {
  bool initialised = false;
  std::vector<DeviceId> peers;
  uint8_t log_level = 0;
  bool profiling = false;
  std::vector<PertProfileStamp> profile;
  uint64_t launches = 0;
};

class Device {
 public:
  // Instruction memory of every device (the address space of the chip configuration).
  static constexpr uint64_t kInstructionMemorySize = uint64_t{1} << 30;

  Device(DeviceId id, uint64_t dram_base) : id_(id), dram_base_(dram_base) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  DeviceId id() const { return id_; }

  // Program addresses are relative to this chip address (the start of the device's window,
  // moved by address translation and memory fusion).
  uint64_t dram_base() const { return dram_base_.load(std::memory_order_acquire); }
  void set_dram_base(uint64_t base) { dram_base_.store(base, std::memory_order_release); }

  NotificationTable& notifications() { return notifications_; }

  template <class F>
  decltype(auto) with_state(F&& f) {
    const std::lock_guard lock(state_mutex_);
    return f(state_);
  }

  // The bytes [offset, offset + length) of instruction memory, or nothing past its end. The
  // memory is reserved at first use and costs only what is written.
  std::optional<std::span<uint8_t>> instruction_memory(uint64_t offset, uint64_t length);

 private:
  DeviceId id_;
  std::atomic<uint64_t> dram_base_;
  NotificationTable notifications_;
  std::mutex state_mutex_;
  PertState state_;
  std::once_flag instruction_memory_once_;
  uint8_t* instruction_memory_ = nullptr;
};

}  // namespace npu_emulator
