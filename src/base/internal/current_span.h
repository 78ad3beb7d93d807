// The span that is current on this thread, for the task runtime, which makes a task's span
// current around each of the task's steps without telling the subscriber of every step.
#pragma once

#include <memory>

namespace base::log {

class Span;
struct SpanData;

// Enters and leaves `span` once, so that its subscriber hears of it now, at its start; the
// span's shared record, which keeps the span open while it is held. Null for a disabled span.
std::shared_ptr<const SpanData> enter_once(const Span& span);

// Makes `span` this thread's current span (for its children and events) and gives back the
// one it replaces.
std::shared_ptr<const SpanData> exchange_current_span(std::shared_ptr<const SpanData> span) noexcept;

}  // namespace base::log
