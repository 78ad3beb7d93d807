#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>

#include "base/async/detail/task_executor.h"
#include "base/async/task.h"
#include "base/panic.h"

namespace base::async::detail {

namespace asio = boost::asio;

namespace {

thread_local bool t_blocking = false;

}  // namespace

bool blocking_on_this_thread() noexcept { return t_blocking; }

void block_on_erased(Runtime& runtime, Task<void> task, std::chrono::nanoseconds period,
                     const FunctionRef<void()>* tick) {
  assert_may_block("block_on");
  // The calling thread runs the task on an event loop of its own, kept for its next call.
  static thread_local asio::io_context local(1);
  struct Blocking {
    Blocking() { t_blocking = true; }
    ~Blocking() { t_blocking = false; }
  } blocking;

  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(TaskExecutor(local.get_executor(), root_context(runtime, nullptr)), std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   failure = error;
                   ended = true;
                 }));
  local.restart();
  // The ticks come from timed waits of the loop itself, so a call sets up no timer. Ticks
  // are due every `period` from the start; ticks missed while busy are made up back to back.
  auto due = std::chrono::steady_clock::now() + period;
  std::exception_ptr tick_failure;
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
