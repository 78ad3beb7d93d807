#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>

#include "base/async/detail/task_executor.h"
#include "base/async/task.h"
#include "base/fixed_float_environment.h"
#include "base/panic.h"

namespace base::async::detail {

namespace asio = boost::asio;

namespace {

thread_local bool t_blocking = false;

// The context of this thread's block_on tasks: kept for the next call, which takes it again
// when nothing holds it any more (no executor of the last call outlived it).
std::shared_ptr<const TaskContext> blocking_context(Runtime& runtime) {
  static thread_local std::shared_ptr<const TaskContext> kept;
  if (!kept || kept.use_count() != 1 || kept->runtime != &runtime.impl()) kept = root_context(runtime, nullptr);
  kept->span.reset();
  kept->ready_awaits = 0;
  return kept;
}

}  // namespace

bool blocking_on_this_thread() noexcept { return t_blocking; }

void block_on_erased(Runtime& runtime, Task<void> task, std::chrono::nanoseconds period,
                     const FunctionRef<void()>* tick) {
  assert_may_block("block_on");
  assert_threads_here(runtime, "block_on");
  // The calling thread runs the task on an event loop of its own, kept for its next call.
  static thread_local asio::io_context local(1);
  // The task computes under the default floating-point controls, as on the runtime's workers,
  // and the caller gets its own back.
  const FixedFloatEnvironment fixed;
  struct Blocking {
    Blocking() { t_blocking = true; }
    ~Blocking() { t_blocking = false; }
  } blocking;

  std::exception_ptr failure;
  bool ended = false;
  const auto done = [&](std::exception_ptr error) {
    failure = error;
    ended = true;
  };
  const TaskExecutor executor(local.get_executor(), blocking_context(runtime));
  // Only a ticking call cancels its task, so only it connects a cancellation slot.
  asio::cancellation_signal cancel;
  if (tick) {
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(cancel.slot(), done));
  } else {
    asio::co_spawn(executor, std::move(task), done);
  }
  local.restart();
  std::exception_ptr tick_failure;
  // The ticks come from timed waits of the loop itself, so a call sets up no timer. Ticks
  // are due every `period` from the start; ticks missed while busy are made up back to back.
  std::chrono::steady_clock::time_point due;
  if (tick) due = std::chrono::steady_clock::now() + period;
  const auto ticking = [&] { return tick != nullptr && !tick_failure && !ended; };
  const auto run_some = [&] {
    if (!ticking()) {
      local.run();
      return;
    }
    local.run_until(due);
    for (const auto now = std::chrono::steady_clock::now(); ticking() && due <= now; due += period) {
      try {
        (*tick)();
      } catch (...) {
        tick_failure = std::current_exception();
        cancel.emit(asio::cancellation_type::terminal);
      }
    }
  };
  // An exception that escapes a handler leaves the loop; the loop still runs to its end, so
  // that nothing of this call stays queued on the thread.
  std::exception_ptr escaped;
  while (!local.stopped()) {
    try {
      run_some();
    } catch (...) {
      if (!escaped) escaped = std::current_exception();
    }
  }
  if (tick_failure) std::rethrow_exception(tick_failure);
  if (failure) std::rethrow_exception(failure);
  if (escaped) std::rethrow_exception(escaped);
  if (!ended) panic("the task of block_on ended without a result");
}

}  // namespace base::async::detail
