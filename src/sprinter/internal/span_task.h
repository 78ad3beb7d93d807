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

#include <memory>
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
// executor with the span entered around it. One shared record holds both, so that copies of
// the executor (and there are many) stay small enough to be kept without an allocation.
class SpanExecutor {
 public:
  SpanExecutor(boost::asio::any_io_executor inner, base::log::Span span)
      : state_(std::make_shared<const State>(State{std::move(inner), std::move(span)})) {}

  template <class F>
  void execute(F&& f) const {
    state_->inner.execute(Entered<std::decay_t<F>>{state_, std::forward<F>(f)});
  }

  template <class Property>
  auto query(const Property& property) const
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), property)) {
    return boost::asio::query(state_->inner, property);
  }

  template <class Property>
  auto require(const Property& property) const
      -> std::enable_if_t<boost::asio::can_require<const boost::asio::any_io_executor&, Property>::value,
                          SpanExecutor> {
    return {boost::asio::require(state_->inner, property), state_->span};
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.state_ == b.state_ ||
           (a.state_->inner == b.state_->inner && a.state_->span.data() == b.state_->span.data());
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  struct State {
    boost::asio::any_io_executor inner;
    base::log::Span span;
  };

  template <class F>
  struct Entered {
    std::shared_ptr<const State> state;
    F function;
    void operator()() {
      const base::log::SpanGuard entered = state->span.enter();
      std::move(function)();
    }
  };

  std::shared_ptr<const State> state_;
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
