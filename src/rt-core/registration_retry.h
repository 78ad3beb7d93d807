// The bounded retry of a registration whose devices are not there yet: an attempt at once,
// then one per tick, until the deadline; only the device-not-found error is retried.
#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <utility>

#include "base/async/task.h"
#include "base/panic.h"
#include "base/result.h"
#include "rt-common/errors.h"
#include "rt-core/compile_logs.h"

namespace rt_core {

struct RetryBounds {
  std::chrono::nanoseconds tick = std::chrono::seconds(1);
  std::chrono::nanoseconds deadline = std::chrono::seconds(3);
};

// Runs `attempt()` (a task of a Result with a RuntimeCoreError) on the ticks of `bounds`. A
// success or any error but device-not-found ends the retry at once; at the deadline the last
// device-not-found error is the result. The deadline is checked between attempts only, and it
// wins over a tick due at the same time. Ticks missed during a long attempt come at once.
template <class Attempt>
auto retry_while_device_missing(Attempt attempt, RetryBounds bounds = {}) -> decltype(attempt()) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + bounds.deadline;
  Clock::time_point tick = Clock::now();
  std::optional<rt_common::RuntimeCoreError> retained;
  for (;;) {
    if (tick >= deadline) {
      const Clock::time_point now = Clock::now();
      if (now < deadline) co_await base::async::sleep_for(deadline - now);
    } else if (const Clock::time_point now = Clock::now(); now < tick) {
      co_await base::async::sleep_for(tick - now);
    }
    if (Clock::now() >= deadline) {
      if (!retained) base::panic("Interval should have ticked at least once until timeout");
      co_return base::unexpected(std::move(*retained));
    }
    tick += bounds.tick;
    auto trying = attempt();
    auto outcome = co_await std::move(trying);
    if (outcome || !is_device_not_found(outcome.error())) co_return outcome;
    retained = std::move(outcome.error());
  }
}

}  // namespace rt_core
