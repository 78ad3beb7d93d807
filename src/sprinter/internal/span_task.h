// Telemetry spans around asynchronous operations: the span is this thread's current span
// whenever the operation runs (entered at every resumption, left at every suspension), so
// that the spans and events of whatever it awaits are its children, on any worker thread.
//
//   base::log::Span span = sprinter_span("execute", "SequentialSprint::execute");
//   co_return co_await in_span(std::move(span), body());
//
// With the span disabled the operation is awaited directly, at no cost.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/async/task.h"
#include "base/event.h"

namespace sprinter::detail {

// An INFO span of the sprinter's telemetry: target "telemetry_uncategorized", the fields
// `name` (the qualified operation) and `cat` = "Sprinter".
inline base::log::Span sprinter_span(std::string_view span_name, std::string_view qualified) {
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", span_name);
  return std::move(span).field("name", qualified).field("cat", "Sprinter");
}

// The executor of an operation inside a span: each step of the operation runs on the inner
// executor with the span entered around it.
class SpanExecutor {
 public:
  SpanExecutor(boost::asio::any_io_executor inner, base::log::Span span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute(Entered<std::decay_t<F>>{span_, std::forward<F>(f)});
  }

  template <class Property>
  auto query(const Property& property) const
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> std::enable_if_t<boost::asio::can_require<const boost::asio::any_io_executor&, Property>::value,
                          SpanExecutor> {
    return {boost::asio::require(inner_, property), span_};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.data() == b.span_.data();
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  template <class F>
  struct Entered {
    base::log::Span span;
    F function;
    void operator()() {
      const base::log::SpanGuard entered = span.enter();
      std::move(function)();
    }
  };

  boost::asio::any_io_executor inner_;
  base::log::Span span_;
};

template <class R>
base::async::Task<void> store_result(base::async::Task<R> task, std::optional<R>& out) {
  out.emplace(co_await std::move(task));
}

// Awaits `task` inside `span` (see above); a disabled span awaits it directly.
template <class R>
base::async::Task<R> in_span(base::log::Span span, base::async::Task<R> task) {
  if (!span.is_enabled()) co_return co_await std::move(task);
  const boost::asio::any_io_executor current = co_await boost::asio::this_coro::executor;
  const boost::asio::any_io_executor entered = SpanExecutor(current, std::move(span));
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::co_spawn(entered, std::move(task), boost::asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await boost::asio::co_spawn(entered, store_result(std::move(task), out), boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace sprinter::detail
