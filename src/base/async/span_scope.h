// Telemetry spans around asynchronous operations: the span is this thread's current span
// whenever the operation runs, on any worker thread, so that the spans and events of whatever
// it awaits are its children.
//
//   base::log::Span span(base::log::Level::Info, "telemetry", "copy");
//   co_return co_await base::async::in_span(std::move(span), body());
//
// The span is kept in the task's context, which the runtime makes current around each step of
// the task: a resumption costs no span entry, and the subscriber hears of the span once, as it
// starts. With the span disabled the operation is awaited directly, at no cost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/async/task.h"
#include "base/event.h"

namespace base::async {

namespace detail {

// The executor of a child task inside `span`: the caller's strand and task context. A Panic
// outside a task of a runtime.
boost::asio::any_io_executor span_executor(const boost::asio::any_io_executor& current, const log::Span& span);

}  // namespace detail

// Awaits `task` inside `span` (see above); a disabled span awaits it directly.
template <class R>
Task<R> in_span(log::Span span, Task<R> task) {
  if (!span.is_enabled()) co_return co_await std::move(task);
  const boost::asio::any_io_executor current = co_await boost::asio::this_coro::executor;
  boost::asio::any_io_executor executor = detail::span_executor(current, span);
  // Named before the await: GCC 12 destroys the temporaries of a co_await expression twice.
  Task<R> child = detail::run_child(std::move(executor), std::move(task));
  co_return co_await std::move(child);
}

}  // namespace base::async
