// Telemetry spans around asynchronous operations: the span is this thread's current span
// whenever the operation runs, on any worker thread, so that the spans and events of whatever
// it awaits are its children.
//
//   base::log::Span span(base::log::Level::Info, "telemetry", "copy");
//   co_return co_await base::async::in_span(std::move(span), body());
//
// The span is kept in the task's context for as long as the operation runs, and the runtime
// makes it current around each step of the task: the operation is awaited in place, a
// resumption costs no span entry, and the subscriber hears of the span once, as it starts.
// With the span disabled the operation is awaited directly, at no cost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <utility>

#include "base/async/task.h"
#include "base/event.h"

namespace base::async {

namespace detail {

// The span of the running task's context while an operation runs: entered (the subscriber
// hears of it) and made current at once; the context's and the thread's former span come back
// when the scope ends. A Panic outside a task of a runtime.
class SpanOverride {
 public:
  SpanOverride(const boost::asio::any_io_executor& current, const log::Span& span);
  SpanOverride(const SpanOverride&) = delete;
  SpanOverride& operator=(const SpanOverride&) = delete;
  ~SpanOverride();

 private:
  std::shared_ptr<const void> context_;
  std::shared_ptr<const log::SpanData> outer_;
};

}  // namespace detail

// Awaits `task` inside `span` (see above); a disabled span awaits it directly.
template <class R>
Task<R> in_span(log::Span span, Task<R> task) {
  if (!span.is_enabled()) co_return co_await std::move(task);
  const boost::asio::any_io_executor current = co_await boost::asio::this_coro::executor;
  const detail::SpanOverride inside(current, span);
  co_return co_await std::move(task);
}

}  // namespace base::async
