// The card's debugger of one device. Breakpoints name instruction-memory offsets: an entry
// breakpoint stops a launch whose entry is there before anything runs, a hardware or software
// breakpoint stops a launch before the operation of its test kernel that starts there. A
// stopped launch waits until the host steps it (one operation, then it stops again) or
// resumes it (to the next breakpoint or its end); one launch of the device is stopped at a
// time, the others wait at their next operation meanwhile. The program counter is the offset
// of the operation the device's latest launch is at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "hal2/pert_status.h"

namespace npu_emulator {

enum class BreakpointKind : uint8_t { Hardware, Software, Entry };

// What debug_dump_registers writes: four little-endian u64.
struct DebugRegisters {
  uint64_t stopped = 0;  // 1 while a launch is stopped
  uint64_t pc = 0;
  uint64_t stops = 0;  // since the device's machine was attached
  uint64_t breakpoints = 0;
};

class Debugger {
 public:
  // The card has this many hardware breakpoint registers.
  static constexpr size_t kHardwareBreakpoints = 4;

  // InvalidValueCount past the hardware registers; adding one twice is no error.
  hal2::PertStatus add(BreakpointKind kind, uint64_t address);
  // InvalidOperandIndex for a breakpoint that is not set.
  hal2::PertStatus remove(BreakpointKind kind, uint64_t address);

  // A launch is about to run what lies at `pc` (its entry, or an operation): returns when it
  // may go on, NpuInterrupted when it was interrupted or the machine stopped while it waited.
  hal2::PertStatus reach(uint64_t pc, bool entry);
  // The launch has ended: a step that ran past its last operation stops nothing.
  void launch_ended();

  // InvalidConfig when no launch is stopped.
  hal2::PertStatus step();
  hal2::PertStatus resume();
  // Until a launch is stopped: NpuWaitTimeout past the deadline, NpuInterrupted on interrupt
  // or stop.
  hal2::PertStatus wait_for_stop(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Ends the waits in progress with NpuInterrupted: a stopped launch, a wait for a stop.
  void interrupt();
  // The same for good: the machine stops.
  void stop();

  DebugRegisters registers();
  uint64_t pc();

 private:
  bool at_breakpoint(uint64_t pc, bool entry) const;
  // Waits until `done` with the lock held, or an interrupt or stop; false for the latter.
  template <class Done>
  bool wait(std::unique_lock<std::mutex>& lock, Done done,
            std::optional<std::chrono::steady_clock::time_point> deadline, bool& timed_out);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint64_t> breakpoints_[3];
  bool stopped_ = false;
  bool stepping_ = false;
  uint64_t pc_ = 0;
  uint64_t stops_ = 0;
  uint64_t interrupts_ = 0;
  bool ended_ = false;
};

}  // namespace npu_emulator
