/*
 * Coordinates launches, which report each position through reach(), with a host that steps,
 * resumes or waits for stops. One mutex guards the state they share, and one condition variable
 * announces its changes. A launch that hits a breakpoint or a pending step sets stopped_ and
 * sleeps until step() or resume() clears it. interrupt() and stop() end these sleeps early.
 */
#include "npu-emulator/debugger.h"

namespace npu_emulator {

using hal2::PertStatus;

PertStatus Debugger::add(BreakpointKind kind, uint64_t address) {
  const std::lock_guard lock(mutex_);
  std::set<uint64_t>& set = breakpoints_[static_cast<size_t>(kind)];
  // Adding an address already set succeeds even when all four registers are taken.
  if (kind == BreakpointKind::Hardware && !set.contains(address) && set.size() >= kHardwareBreakpoints) {
    return PertStatus::InvalidValueCount;
  }
  set.insert(address);
  return PertStatus::Success;
}

PertStatus Debugger::remove(BreakpointKind kind, uint64_t address) {
  const std::lock_guard lock(mutex_);
  return breakpoints_[static_cast<size_t>(kind)].erase(address) == 1 ? PertStatus::Success
                                                                     : PertStatus::InvalidOperandIndex;
}

bool Debugger::at_breakpoint(uint64_t pc, bool entry) const {
  if (entry) return breakpoints_[static_cast<size_t>(BreakpointKind::Entry)].contains(pc);
  return breakpoints_[static_cast<size_t>(BreakpointKind::Hardware)].contains(pc) ||
         breakpoints_[static_cast<size_t>(BreakpointKind::Software)].contains(pc);
}

template <class Done>
bool Debugger::wait(std::unique_lock<std::mutex>& lock, Done done,
                    std::optional<std::chrono::steady_clock::time_point> deadline, bool& timed_out) {
  // Comparing with the count at entry means an interrupt ends only waits already begun; a later
  // wait starts from the new count.
  const uint64_t interrupts = interrupts_;
  const auto ready = [&] { return ended_ || interrupts_ != interrupts || done(); };
  timed_out = false;
  if (deadline) {
    // wait_until returns the predicate's last value, so a stop seen right at the deadline is no
    // timeout.
    timed_out = !changed_.wait_until(lock, *deadline, ready);
  } else {
    changed_.wait(lock, ready);
  }
  return !timed_out && !ended_ && interrupts_ == interrupts;
}

PertStatus Debugger::reach(uint64_t pc, bool entry) {
  std::unique_lock lock(mutex_);
  bool timed_out = false;
  // Another launch of the device is stopped: this one waits its turn.
  if (!wait(lock, [&] { return !stopped_; }, std::nullopt, timed_out)) return PertStatus::NpuInterrupted;
  pc_ = pc;
  if (!stepping_ && !at_breakpoint(pc, entry)) return PertStatus::Success;
  // A step is used up by one stop; resuming from it then runs to a breakpoint.
  stepping_ = false;
  stopped_ = true;
  ++stops_;
  changed_.notify_all();
  const bool went_on = wait(lock, [&] { return !stopped_; }, std::nullopt, timed_out);
  if (!went_on) {
    // No host call cleared the flag here, and leaving it set would block the next launch in the
    // first wait.
    stopped_ = false;
    changed_.notify_all();
    return PertStatus::NpuInterrupted;
  }
  return PertStatus::Success;
}

void Debugger::launch_ended() {
  const std::lock_guard lock(mutex_);
  // Otherwise a leftover step would stop the next launch at its entry.
  stepping_ = false;
}

PertStatus Debugger::step() {
  const std::lock_guard lock(mutex_);
  if (!stopped_) return PertStatus::InvalidConfig;
  stopped_ = false;
  stepping_ = true;
  changed_.notify_all();
  return PertStatus::Success;
}

PertStatus Debugger::resume() {
  const std::lock_guard lock(mutex_);
  if (!stopped_) return PertStatus::InvalidConfig;
  stopped_ = false;
  changed_.notify_all();
  return PertStatus::Success;
}

PertStatus Debugger::wait_for_stop(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  bool timed_out = false;
  if (wait(lock, [&] { return stopped_; }, deadline, timed_out)) return PertStatus::Success;
  return timed_out ? PertStatus::NpuWaitTimeout : PertStatus::NpuInterrupted;
}

void Debugger::interrupt() {
  {
    const std::lock_guard lock(mutex_);
    // Changed under the mutex, so a waiter cannot miss it between testing its condition and going
    // to sleep.
    ++interrupts_;
  }
  changed_.notify_all();
}

void Debugger::stop() {
  {
    const std::lock_guard lock(mutex_);
    // Never reset, so later waits also return at once.
    ended_ = true;
  }
  changed_.notify_all();
}

DebugRegisters Debugger::registers() {
  const std::lock_guard lock(mutex_);
  uint64_t breakpoints = 0;
  // An address set under two kinds counts twice.
  for (const std::set<uint64_t>& set : breakpoints_) breakpoints += set.size();
  return {stopped_ ? 1u : 0u, pc_, stops_, breakpoints};
}

uint64_t Debugger::pc() {
  const std::lock_guard lock(mutex_);
  return pc_;
}

}  // namespace npu_emulator
