// One emulated device (a chip and a fused PE range, the unit the runtime on the card serves):
// where its device addresses lie in the chip's DRAM, the notifications posted to it, its
// instruction memory and SRAM, its debugger, what init told it, and what the native library
// set on it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "device-id/device_id.h"
#include "npu-emulator/card_memory.h"
#include "npu-emulator/debugger.h"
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

// The profile queue the native library set up in the device's DRAM: every launch appends its
// begin and end words (those of a profiled launch) while it exists; a full queue drops its
// oldest word.
struct ProfileQueue {
  uint64_t base = 0;  // chip address
  uint32_t capacity = 0;
  uint64_t head = 0;  // words popped
  uint64_t tail = 0;  // words written
};

// What the native library sets on a device, beside its programs.
struct HostControls {
  static constexpr size_t kOperandSlots = 64;
  static constexpr size_t kParams = 16;
  // What a launch that brings no address table of its own takes as its table.
  std::array<uint64_t, kOperandSlots> operands{};
  std::array<uint64_t, kParams> params{};
  std::optional<ProfileQueue> profile_queue;
  // An idle device runs no program: a message that arrives ends unrun with NpuInterrupted.
  bool idle = false;
};

class Device {
 public:
  // Instruction memory of every device (the address space of the chip configuration), and
  // SRAM per PE.
  static constexpr uint64_t kInstructionMemorySize = uint64_t{1} << 30;
  static constexpr uint64_t kSramPerPe = 0x80000;

  Device(DeviceId id, uint64_t dram_base)
      : id_(id), dram_base_(dram_base), sram_(kSramPerPe * (id.pe_id_end - id.pe_id + 1)) {}
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  DeviceId id() const { return id_; }

  // Program addresses are relative to this chip address (the start of the device's window,
  // moved by address translation and memory fusion).
  uint64_t dram_base() const { return dram_base_.load(std::memory_order_acquire); }
  void set_dram_base(uint64_t base) { dram_base_.store(base, std::memory_order_release); }

  NotificationTable& notifications() { return notifications_; }
  Debugger& debugger() { return debugger_; }

  template <class F>
  decltype(auto) with_state(F&& f) {
    const std::lock_guard lock(state_mutex_);
    return f(state_);
  }
  template <class F>
  decltype(auto) with_controls(F&& f) {
    const std::lock_guard lock(state_mutex_);
    return f(controls_);
  }

  // The bytes [offset, offset + length) of instruction memory or of SRAM, or nothing past
  // their end.
  std::optional<std::span<uint8_t>> instruction_memory(uint64_t offset, uint64_t length) {
    return instruction_memory_.bytes(offset, length);
  }
  std::optional<std::span<uint8_t>> sram(uint64_t offset, uint64_t length) { return sram_.bytes(offset, length); }
  uint64_t sram_size() const { return sram_.size(); }

 private:
  DeviceId id_;
  std::atomic<uint64_t> dram_base_;
  NotificationTable notifications_;
  Debugger debugger_;
  std::mutex state_mutex_;
  PertState state_;
  HostControls controls_;
  CardMemory instruction_memory_{kInstructionMemorySize};
  CardMemory sram_;
};

}  // namespace npu_emulator
