// Telemetry spans of the sprinter's operations, awaited with in_span:
//
//   base::log::Span span = sprinter_span("execute", "SequentialSprint::execute");
//   co_return co_await in_span(std::move(span), body());
#pragma once

#include <string_view>

#include "base/async/span_scope.h"
#include "base/event.h"

namespace sprinter::detail {

// An INFO span of the sprinter's telemetry: target "telemetry_uncategorized", the fields
// `name` (the qualified operation) and `cat` = "Sprinter".
inline base::log::Span sprinter_span(std::string_view span_name, std::string_view qualified) {
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", span_name);
  return std::move(span).field("name", qualified).field("cat", "Sprinter");
}

// Awaits an operation inside a span (base/async/span_scope.h).
using base::async::in_span;

}  // namespace sprinter::detail
