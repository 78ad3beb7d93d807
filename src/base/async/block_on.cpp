#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "base/async/detail/task_executor.h"
#include "base/async/task.h"
#include "base/panic.h"

namespace base::async::detail {

namespace asio = boost::asio;

namespace {

thread_local bool t_blocking = false;

// The periodic call of block_on: every `period` from the start, missed ticks made up back
// to back. An exception from the tick cancels the task.
class Ticker {
 public:
  Ticker(asio::io_context& io, std::chrono::nanoseconds period, const FunctionRef<void()>& tick,
         asio::cancellation_signal& cancel)
      : timer_(io), period_(period), tick_(tick), cancel_(cancel) {}

  void start() {
    due_ = std::chrono::steady_clock::now() + period_;
    arm();
  }
  void stop() { timer_.cancel(); }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  void arm() {
    timer_.expires_at(due_);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (!error) fire();
    });
  }

  void fire() {
    for (const auto now = std::chrono::steady_clock::now(); due_ <= now; due_ += period_) {
      try {
        tick_();
      } catch (...) {
        failure_ = std::current_exception();
        cancel_.emit(asio::cancellation_type::terminal);
        return;
      }
    }
    arm();
  }

  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point due_;
  const std::chrono::nanoseconds period_;
  const FunctionRef<void()>& tick_;
  asio::cancellation_signal& cancel_;
  std::exception_ptr failure_;
};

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
  std::optional<Ticker> ticker;
  if (tick) ticker.emplace(local, period, *tick, cancel);
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(TaskExecutor(local.get_executor(), root_context(runtime, nullptr)), std::move(task),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error) {
                   failure = error;
                   ended = true;
                   if (ticker) ticker->stop();
                 }));
  if (ticker) ticker->start();
  local.restart();
  // An exception that escapes a handler leaves the loop; the loop still runs to its end, so
  // that nothing of this call stays queued on the thread.
  std::exception_ptr escaped;
  for (;;) {
    try {
      local.run();
      break;
    } catch (...) {
      if (!escaped) escaped = std::current_exception();
    }
  }
  if (ticker && ticker->failure()) std::rethrow_exception(ticker->failure());
  if (failure) std::rethrow_exception(failure);
  if (escaped) std::rethrow_exception(escaped);
  if (!ended) panic("the task of block_on ended without a result");
}

}  // namespace base::async::detail
