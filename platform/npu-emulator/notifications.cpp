/*
 * Keeps a count of pending arrivals for each value under one mutex, with one condition variable
 * that wakes the waiters whenever a count, the interrupt number or the stop flag changes.
 */
#include "npu-emulator/notifications.h"

namespace npu_emulator {

bool NotificationTable::notify(uint64_t value) {
  {
    const std::lock_guard lock(mutex_);
    const auto found = pending_.find(value);
    if (found != pending_.end()) {
      ++found->second;
    } else {
      if (pending_.size() >= capacity_) return false;
      pending_.emplace(value, 1);
    }
  }
  // Waiters on different values share this condition, so waking just one could pick a thread that
  // waits for something else.
  arrived_.notify_all();
  return true;
}

AwaitOutcome NotificationTable::await(uint64_t value, std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  // Only waits that began before an interrupt see the number change, so later awaits work
  // normally.
  const uint64_t interrupts = interrupts_;
  const auto ready = [&] { return stopped_ || interrupts_ != interrupts || pending_.contains(value); };
  if (deadline) {
    if (!arrived_.wait_until(lock, *deadline, ready)) return AwaitOutcome::TimedOut;
  } else {
    arrived_.wait(lock, ready);
  }
  if (stopped_ || interrupts_ != interrupts) return AwaitOutcome::Stopped;
  const auto found = pending_.find(value);
  if (--found->second == 0) pending_.erase(found);
  return AwaitOutcome::Arrived;
}

void NotificationTable::interrupt() {
  {
    const std::lock_guard lock(mutex_);
    ++interrupts_;
  }
  arrived_.notify_all();
}

void NotificationTable::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  arrived_.notify_all();
}

}  // namespace npu_emulator
