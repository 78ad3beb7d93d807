// A call that may finish on the calling thread: its value when it has, otherwise the task that
// finishes it, for the caller to await (from a task) or to block on (from a thread).
//
//   Started<int> started = count(RunsOn::CallingThread);
//   int n = block_on(runtime, std::move(started));  // blocks only on a call left to its task
//
// A call that finished at once has made no task: its caller pays for no coroutine frame.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/async/task.h"
#include "base/panic.h"

namespace base::async {

// Where a call may do its work: only in the task it hands back (Task), or first right on the
// calling thread, outside any task, when it can finish there without waiting (CallingThread).
// A caller on a thread that must not block, such as one of a task runtime's, asks for Task.
enum class RunsOn : uint8_t { Task, CallingThread };

template <class T>
class Started {
 public:
  // Finished, with its value (or with what makes one, such as the error of a Result).
  template <class U>
    requires std::constructible_from<T, U&&>
  Started(U&& value) : value_(std::in_place, std::forward<U>(value)) {}  // NOLINT: the conversion
  // Left to `rest`, which begins when it is awaited.
  Started(Task<T> rest) : rest_(std::move(rest)) {}  // NOLINT: the conversion
  Started(Started&&) = default;
  // Not assignable: an Asio awaitable assigned over leaks the coroutine it held.
  Started& operator=(Started&&) = delete;

  bool finished() const noexcept { return value_.has_value(); }
  // The value of a call that finished.
  T value() && {
    if (!value_) panic("the value of a call left to its task");
    return *std::move(value_);
  }
  // The task that gives the value: the one the call left, or for a call that finished, one
  // that returns its value.
  Task<T> task() && {
    if (value_) return ready(*std::move(value_));
    return std::move(rest_);
  }

 private:
  static Task<T> ready(T value) { co_return value; }

  std::optional<T> value_;
  Task<T> rest_;
};

// The value of the call, blocking on its task when it did not finish at once.
template <class T>
T block_on(Runtime& runtime, Started<T> started) {
  if (started.finished()) return std::move(started).value();
  return block_on(runtime, std::move(started).task());
}

}  // namespace base::async
