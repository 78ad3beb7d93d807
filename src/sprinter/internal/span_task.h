// Telemetry spans of the sprinter's operations. An operation awaited as a whole goes through
// in_span:
//
//   base::log::Span span = sprinter_span("execute", "SequentialSprint::execute");
//   co_return co_await in_span(std::move(span), body());
//
// A coroutine whose own body is the operation makes the span current for a scope instead,
// which costs no coroutine frame of its own:
//
//   base::log::Span span = sprinter_span("run", "Sprinter::run");
//   SpanScope scope;
//   if (span.is_enabled()) scope.enter(co_await boost::asio::this_coro::executor, span);
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <string_view>

#include "base/async/span_scope.h"
#include "base/event.h"

namespace sprinter::detail {

// An INFO span of the sprinter's telemetry: target "telemetry_uncategorized", the fields
// `name` (the qualified operation, a string literal like the span's name) and `cat` = "Sprinter".
inline base::log::Span sprinter_span(std::string_view span_name, std::string_view qualified) {
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", span_name);
  // A span nobody records takes no fields: a blocking call passes several of these.
  if (!span.is_enabled()) return span;
  return std::move(span)
      .field("name", base::log::StaticText{qualified})
      .field("cat", base::log::StaticText{"Sprinter"});
}

// The span "Run::run_as_async" of one unit's run (its fields in the order `cat`, `name`).
inline base::log::Span run_span() {
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", "Run::run_as_async");
  if (!span.is_enabled()) return span;
  return std::move(span)
      .field("cat", base::log::StaticText{"Sprinter"})
      .field("name", base::log::StaticText{"Run::run_as_async"});
}

// Awaits an operation inside a span (base/async/span_scope.h).
using base::async::in_span;

// A span current in the running task, across its awaits, from enter() until the scope ends
// (as in_span keeps it around an awaited operation). Declared after the span it enters.
class SpanScope {
 public:
  void enter(const boost::asio::any_io_executor& current, const base::log::Span& span) {
    inside_.emplace(current, span);
  }

 private:
  std::optional<base::async::detail::SpanOverride> inside_;
};

}  // namespace sprinter::detail
