// The emulated machine behind one device tree, as one process sees it: the chips with their
// mapped DRAM and driver state, the devices, and the threads that serve program messages. A
// process attaches a tree once; everything in it that reaches the tree by its files, ioctls or
// the native library stand-in shares that machine. Several processes may attach one tree:
// the DRAM is the tree's, and each process serves the devices it has opened (ipc_server.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-emulator/device.h"
#include "npu-emulator/device_tree.h"
#include "npu-emulator/dram.h"
#include "npu-emulator/dram_allocator.h"

namespace npu_emulator {

class IpcServer;

struct DmarMember {
  uint8_t file_id = 0;
  uint8_t physical_id = 0;
  friend bool operator==(const DmarMember&, const DmarMember&) = default;
};

struct ChipState {
  uint8_t physical_id = 0;
  // The DMA-remapping group registered on the chip's dmar file, if any.
  std::optional<std::vector<DmarMember>> dmar_group;
  bool ats = false;
};

// A file of the tree as the driver knows it.
struct TreeFile {
  TreeEntry entry;
  dev_t device = 0;
  ino_t inode = 0;
};

class Machine : public std::enable_shared_from_this<Machine> {
 public:
  // Use attach().
  static base::Result<std::shared_ptr<Machine>, base::Report> open(const std::filesystem::path& mrvt);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;
  ~Machine();

  const std::filesystem::path& mrvt() const { return mrvt_; }
  uint8_t chips() const { return static_cast<uint8_t>(drams_.size()); }
  uint64_t dram_size() const { return dram_size_; }
  const DramMapping& dram(uint8_t chip) const { return drams_.at(chip); }
  DramAllocator& dram_allocator(uint8_t chip) { return *allocators_.at(chip); }

  // Null for a device outside the tree.
  Device* device(const DeviceId& id);
  // The device's bytes [address, address + length) of the chip's DRAM (address relative to
  // the device's DRAM base), or nothing when they leave the DRAM.
  std::optional<std::span<uint8_t>> device_memory(const Device& device, uint64_t address, uint64_t length) const;
  // Null for a name that is no file of the tree.
  const TreeFile* file(const std::string& name) const;

  template <class F>
  decltype(auto) with_chip(uint8_t chip, F&& f) {
    const std::lock_guard lock(chip_mutex_);
    return f(chip_states_.at(chip));
  }

  // The fault switches and the await timeout in force: the marker is read again whenever it
  // has changed since the last look.
  Faults faults();
  std::optional<std::chrono::steady_clock::time_point> await_deadline();
  // The number of a new program message (from 1) and the status a fault gives it, if any.
  std::optional<uint32_t> take_message_fault();

  // Cycles of the card's profiling clock (2000 MHz) since the machine was attached.
  uint64_t cycles() const;

  // Sleeps until the time has passed or the machine stops; false when it stopped.
  bool sleep_for(std::chrono::microseconds duration);
  bool stopping() const;

  // Program threads register while they run, so that stop() can wait for them.
  class ProgramScope {
   public:
    explicit ProgramScope(std::shared_ptr<Machine> machine);
    ProgramScope(const ProgramScope&) = delete;
    ProgramScope& operator=(const ProgramScope&) = delete;
    ~ProgramScope();
    Machine& machine() const { return *machine_; }

   private:
    std::shared_ptr<Machine> machine_;
  };

  // Ends the message service, wakes every await, sleep and stopped launch (their programs end
  // with NpuInterrupted) and waits until no program runs. Idempotent.
  void stop();

  IpcServer& ipc() { return *ipc_; }

 private:
  Machine() = default;
  void reload_marker_if_changed();

  std::filesystem::path mrvt_;
  uint64_t dram_size_ = 0;
  std::vector<DramMapping> drams_;
  std::vector<std::unique_ptr<DramAllocator>> allocators_;
  std::map<std::string, TreeFile, std::less<>> files_;
  std::map<DeviceId, std::unique_ptr<Device>> devices_;
  std::chrono::steady_clock::time_point started_;

  std::mutex chip_mutex_;
  std::vector<ChipState> chip_states_;

  std::mutex settings_mutex_;
  Faults faults_;
  uint32_t await_timeout_ms_ = 0;
  std::string marker_text_;
  uint64_t messages_ = 0;

  mutable std::mutex run_mutex_;
  std::condition_variable run_changed_;
  bool stopping_ = false;
  uint64_t running_ = 0;

  std::unique_ptr<IpcServer> ipc_;
};

// The process's machine of a tree, attached at first use. `mrvt` names the tree's "mrvt"
// directory.
base::Result<std::shared_ptr<Machine>, base::Report> attach(const std::filesystem::path& mrvt);
// Stops the tree's machine and forgets it; nothing when it is not attached.
void detach(const std::filesystem::path& mrvt);

// The machine and tree file behind an open descriptor, attaching its tree at first use;
// EBADF for a closed descriptor, ENOTTY for a file that is no file of an emulated tree.
struct OpenTreeFile {
  std::shared_ptr<Machine> machine;
  const TreeFile* file = nullptr;
};
base::Result<OpenTreeFile, int> tree_file_of(int fd);

}  // namespace npu_emulator
