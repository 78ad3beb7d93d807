#include "base/event.h"

#include <array>
#include <exception>

namespace base::log {

namespace {

struct LevelText {
  std::string_view name;
  LevelFilter filter;
};
constexpr std::array<LevelText, 5> kFilterTexts = {{
    {"OFF", LevelFilter::Off},
    {"ERROR", LevelFilter::Error},
    {"WARN", LevelFilter::Warn},
    {"INFO", LevelFilter::Info},
    {"DEBUG", LevelFilter::Debug},
}};

struct LevelStyle {
  std::string_view padded;
  std::string_view colour;
};
// Indexed by Level - 1.
constexpr std::array<LevelStyle, 5> kLevelStyles = {{
    {"ERROR", "\x1b[31m"},
    {" WARN", "\x1b[33m"},
    {" INFO", "\x1b[32m"},
    {"DEBUG", "\x1b[34m"},
    {"TRACE", "\x1b[35m"},
}};

constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

const LevelStyle& style_of(Level level) { return kLevelStyles[static_cast<size_t>(level) - 1]; }

std::atomic<std::shared_ptr<Subscriber>>& subscriber_slot() {
  static std::atomic<std::shared_ptr<Subscriber>> slot{
      std::make_shared<TextSubscriber>(stderr, false)};
  return slot;
}

std::atomic<uint64_t> g_next_span_id{1};

thread_local std::shared_ptr<const SpanData> t_current_span;

// A failing subscriber must not take the emitting code down with it.
template <class F>
void deliver(F&& call) noexcept {
  try {
    call(*current_subscriber());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "event subscriber failed: %s\n", error.what());
  } catch (...) {
    std::fputs("event subscriber failed\n", stderr);
  }
}

void append_fields(fmt::memory_buffer& line, const Fields& fields, std::string_view separator) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.append(separator);
    fmt::format_to(std::back_inserter(line), "{}={}", fields[i].name, fields[i].value);
  }
}

void append_spans(fmt::memory_buffer& line, const SpanData* span, bool ansi) {
  if (span == nullptr) return;
  append_spans(line, span->parent.get(), ansi);
  if (ansi) line.append(kBold);
  line.append(span->name);
  if (ansi) line.append(kReset);
  if (!span->fields.empty()) {
    line.push_back('{');
    append_fields(line, span->fields, " ");
    line.push_back('}');
  }
  line.push_back(':');
}

}  // namespace

std::string_view level_name(Level level) {
  std::string_view padded = style_of(level).padded;
  return padded.substr(padded.find_first_not_of(' '));
}

fmt::appender format_display(fmt::appender out, const UnknownLevel& error) {
  return fmt::format_to(out, "unknown log level \"{}\"", error.text);
}

Result<LevelFilter, UnknownLevel> parse_level_filter(std::string_view text) {
  for (const LevelText& entry : kFilterTexts) {
    if (entry.name == text) return entry.filter;
  }
  return unexpected(UnknownLevel{std::string(text)});
}

void set_max_level(LevelFilter filter) noexcept {
  detail::g_max_level.store(static_cast<uint8_t>(filter), std::memory_order_relaxed);
}

LevelFilter max_level() noexcept {
  return static_cast<LevelFilter>(detail::g_max_level.load(std::memory_order_relaxed));
}

Result<void, UnknownLevel> set_max_level_from_text(std::string_view text) {
  auto filter = parse_level_filter(text);
  if (!filter) return unexpected(std::move(filter).error());
  set_max_level(*filter);
  return {};
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) subscriber = std::make_shared<TextSubscriber>(stderr, false);
  return subscriber_slot().exchange(std::move(subscriber));
}

std::shared_ptr<Subscriber> current_subscriber() { return subscriber_slot().load(); }

std::string TextSubscriber::format_line(const Event& event, bool ansi_colours) {
  fmt::memory_buffer line;
  const LevelStyle& style = style_of(event.level);
  if (ansi_colours) line.append(style.colour);
  line.append(style.padded);
  if (ansi_colours) line.append(kReset);
  line.push_back(' ');
  if (event.span != nullptr) {
    append_spans(line, event.span, ansi_colours);
    line.push_back(' ');
  }
  if (ansi_colours) line.append(kDim);
  line.append(event.target);
  line.push_back(':');
  if (ansi_colours) line.append(kReset);
  line.push_back(' ');
  line.append(event.message);
  if (!event.fields.empty()) {
    line.push_back(' ');
    append_fields(line, event.fields, " ");
  }
  line.push_back('\n');
  return fmt::to_string(line);
}

void TextSubscriber::on_event(const Event& event) {
  const std::string line = format_line(event, ansi_colours_);
  std::fwrite(line.data(), 1, line.size(), out_);
}

EventBuilder::~EventBuilder() {
  event_.span = t_current_span.get();
  deliver([&](Subscriber& subscriber) { subscriber.on_event(event_); });
}

Span::Span(Level level, std::string_view target, std::string_view name) {
  if (!enabled(level)) return;
  data_ = std::make_shared<SpanData>(SpanData{
      g_next_span_id.fetch_add(1, std::memory_order_relaxed), level, target, name, {},
      t_current_span});
}

SpanGuard Span::enter() const { return SpanGuard(data_); }

SpanGuard::SpanGuard(std::shared_ptr<const SpanData> span) : span_(std::move(span)) {
  if (!span_) return;
  previous_ = std::exchange(t_current_span, span_);
  deliver([&](Subscriber& subscriber) { subscriber.on_span_enter(*span_); });
}

SpanGuard::~SpanGuard() {
  if (!span_) return;
  t_current_span = std::move(previous_);
  deliver([&](Subscriber& subscriber) { subscriber.on_span_exit(*span_); });
}

}  // namespace base::log
