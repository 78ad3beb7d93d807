// The notifications posted to one emulated device: notify_to adds one arrival of a value,
// await takes one away, waiting until there is one. A value notified twice satisfies two
// awaits, so a value handed around as a token serialises the programs that pass it on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace npu_emulator {

enum class AwaitOutcome : uint8_t { Arrived, TimedOut, Stopped };

class NotificationTable {
 public:
  // At most `capacity` distinct values wait to be taken at once.
  explicit NotificationTable(std::size_t capacity = 65536) : capacity_(capacity) {}

  // False when the value is new and the table already holds `capacity` values.
  bool notify(uint64_t value);

  // Waits until the value has arrived and takes it, until the deadline if there is one, or
  // until stop().
  AwaitOutcome await(uint64_t value, std::optional<std::chrono::steady_clock::time_point> deadline);

  // Ends the waits in progress with Stopped.
  void interrupt();
  // Ends every wait, now and later, with Stopped.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::unordered_map<uint64_t, uint64_t> pending_;
  std::size_t capacity_;
  uint64_t interrupts_ = 0;
  bool stopped_ = false;
};

}  // namespace npu_emulator
