#include "base/event.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <type_traits>

#include "base/control_escape.h"
#include "base/float_text.h"
#include "base/internal/current_span.h"
#include "base/span_interest.h"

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
  static std::atomic<std::shared_ptr<Subscriber>> slot{std::make_shared<TextSubscriber>(stderr, false)};
  return slot;
}

std::atomic<uint64_t> g_next_span_id{1};
std::atomic<uint64_t> g_next_extension_key{1};
std::atomic<uint64_t> g_next_thread_number{1};

thread_local std::shared_ptr<const SpanData> t_current_span;
thread_local std::optional<std::string> t_thread_name;
thread_local bool t_thread_name_known = false;
thread_local uint64_t t_thread_number = 0;

// The subscriber a thread last used, so that delivering costs one version load while the
// subscriber is unchanged. A call made from inside a delivery keeps the outer call's
// subscriber. Once the thread's cache is destroyed (at thread exit), deliveries load the
// subscriber each time.
std::atomic<uint64_t> g_subscriber_version{0};
struct SubscriberCache {
  uint64_t version = ~uint64_t{0};
  std::shared_ptr<Subscriber> subscriber;
  int depth = 0;
  ~SubscriberCache();
};
thread_local bool t_subscriber_cache_gone = false;
thread_local SubscriberCache t_subscriber_cache;
SubscriberCache::~SubscriberCache() { t_subscriber_cache_gone = true; }

int64_t unix_nanos_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using detail::kSpanAnnounced;
using detail::kSpanAnnouncing;
using detail::kSpanFresh;
using detail::kSpanQuiet;
using detail::kSpanQuietFresh;

// A failing subscriber must not take the emitting code down with it.
template <class F>
void deliver(F&& call) noexcept {
  try {
    if (t_subscriber_cache_gone) {
      call(*current_subscriber());
      return;
    }
    SubscriberCache& cache = t_subscriber_cache;
    const uint64_t version = g_subscriber_version.load(std::memory_order_acquire);
    if (cache.version != version && cache.depth == 0) {
      cache.subscriber = current_subscriber();
      cache.version = version;
    }
    struct Depth {
      int& depth;
      explicit Depth(int& d) : depth(d) { ++depth; }
      ~Depth() { --depth; }
    } depth(cache.depth);
    call(*cache.subscriber);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "event subscriber failed: %s\n", error.what());
  } catch (...) {
    std::fputs("event subscriber failed\n", stderr);
  }
}

// Text that came with a span or an event, with its control characters escaped, so that the
// event stays on one line.
void append_line_text(fmt::memory_buffer& line, std::string_view text) {
  if (!has_control_character(text)) {
    line.append(text);
    return;
  }
  const std::string escaped = control_escaped(text);
  line.append(std::string_view(escaped));
}

void append_fields(fmt::memory_buffer& line, const Fields& fields, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.append(separator);
    append_line_text(line, fields[i].name);
    line.push_back('=');
    text.clear();
    append_field_text(text, fields[i].value);
    append_line_text(line, text);
  }
}

// Tells the subscriber of the span once; a caller that finds the announcement under way on
// another thread waits for it, so that no call about the span comes before its creation. A
// quiet span is only marked: its later fields are records.
void announce(const SpanData& span) {
  uint8_t state = span.announced.load(std::memory_order_acquire);
  if (state == kSpanAnnounced || state == kSpanQuiet) return;
  if (state == kSpanQuietFresh) {
    span.announced.compare_exchange_strong(state, kSpanQuiet, std::memory_order_acq_rel);
    return;
  }
  if (state == kSpanFresh &&
      span.announced.compare_exchange_strong(state, kSpanAnnouncing, std::memory_order_acquire)) {
    deliver([&](Subscriber& subscriber) { subscriber.on_span_new(span); });
    span.announced.store(kSpanAnnounced, std::memory_order_release);
    span.announced.notify_all();
    return;
  }
  while (state == kSpanAnnouncing) {
    span.announced.wait(kSpanAnnouncing, std::memory_order_acquire);
    state = span.announced.load(std::memory_order_acquire);
  }
}

// Whether a call about the span goes to the subscriber now: always for an announced span, for
// a quiet one while spans are recorded.
bool told(const SpanData& span) { return !span.quiet() || spans_recorded(); }

// An enabled span's data, in one allocation with its reference count. Its end tells the
// subscriber of the close while the data is still whole (a quiet span's only while spans are
// recorded); a span never entered is announced then, so that it is not lost to the subscriber.
struct OwnedSpanData final : SpanData {
  OwnedSpanData(uint64_t span_id, Level span_level, std::string_view span_target, std::string_view span_name,
                std::shared_ptr<const SpanData> span_parent, bool quiet)
      : SpanData{span_id,    span_level, span_target, span_name, {}, std::move(span_parent), {},
                 quiet ? 0 : unix_nanos_now(), {quiet ? kSpanQuietFresh : kSpanFresh}} {}
  OwnedSpanData(const OwnedSpanData&) = delete;
  OwnedSpanData& operator=(const OwnedSpanData&) = delete;
  ~OwnedSpanData() {
    announce(*this);
    if (told(*this)) deliver([&](Subscriber& subscriber) { subscriber.on_span_close(*this); });
  }
};

// The spans that `shown` lets through, from the outermost inward; whether there was one.
bool append_spans(fmt::memory_buffer& line, const SpanData* span, bool ansi, FunctionRef<bool(const SpanData&)> shown) {
  if (span == nullptr) return false;
  const bool outer = append_spans(line, span->parent.get(), ansi, shown);
  if (!shown(*span)) return outer;
  if (ansi) line.append(kBold);
  append_line_text(line, span->name);
  if (ansi) line.append(kReset);
  if (!span->fields.empty()) {
    line.push_back('{');
    append_fields(line, span->fields, " ");
    line.push_back('}');
  }
  line.push_back(':');
  return true;
}

}  // namespace

void append_field_text(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          append_float_display(out, v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<V, StaticText>) {
          out += v.text;
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

std::string field_text(const FieldValue& value) {
  std::string out;
  append_field_text(out, value);
  return out;
}

SpanExtensions::~SpanExtensions() {
  Node* node = head_.load(std::memory_order_acquire);
  while (node != nullptr) {
    Node* next = node->next;
    node->destroy(node->value);
    delete node;
    node = next;
  }
}

void SpanExtensions::push(Node* node) const {
  node->next = head_.load(std::memory_order_relaxed);
  while (!head_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

void* SpanExtensions::find_raw(uint64_t key) const {
  for (Node* node = head_.load(std::memory_order_acquire); node != nullptr; node = node->next) {
    if (node->key == key) return node->value;
  }
  return nullptr;
}

uint64_t new_extension_key() noexcept { return g_next_extension_key.fetch_add(1, std::memory_order_relaxed); }

void set_thread_name(std::string name) {
  t_thread_name = std::move(name);
  t_thread_name_known = true;
}

std::optional<std::string_view> thread_name() {
  if (!t_thread_name_known) {
    if (gettid() == getpid()) t_thread_name = "main";
    t_thread_name_known = true;
  }
  if (t_thread_name) return std::string_view(*t_thread_name);
  return std::nullopt;
}

uint64_t thread_number() noexcept {
  if (t_thread_number == 0) {
    t_thread_number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  }
  return t_thread_number;
}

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

// Whether the installed subscriber records spans (a text sink does not).
std::atomic<bool> g_spans_recorded{false};

// Installing a subscriber and refreshing the flag take this lock, so that the flag always
// ends as the subscriber in the slot answers: a refresh that read the old subscriber cannot
// store its answer after a new one was installed.
std::mutex& subscriber_change_lock() {
  static std::mutex lock;
  return lock;
}

bool spans_recorded() noexcept { return g_spans_recorded.load(std::memory_order_relaxed); }

void refresh_spans_recorded() {
  const std::lock_guard<std::mutex> changing(subscriber_change_lock());
  const std::shared_ptr<Subscriber> subscriber = current_subscriber();
  g_spans_recorded.store(subscriber != nullptr && subscriber->records_spans(), std::memory_order_relaxed);
}

std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber) subscriber = std::make_shared<TextSubscriber>(stderr, false);
  const std::lock_guard<std::mutex> changing(subscriber_change_lock());
  g_spans_recorded.store(subscriber->records_spans(), std::memory_order_relaxed);
  std::shared_ptr<Subscriber> previous = subscriber_slot().exchange(std::move(subscriber));
  g_subscriber_version.fetch_add(1, std::memory_order_release);
  return previous;
}

std::shared_ptr<Subscriber> current_subscriber() { return subscriber_slot().load(); }

std::string TextSubscriber::format_line(const Event& event, bool ansi_colours) {
  return format_line(event, ansi_colours, [](const SpanData&) { return true; });
}

std::string TextSubscriber::format_line(const Event& event, bool ansi_colours,
                                        FunctionRef<bool(const SpanData&)> shown) {
  fmt::memory_buffer line;
  const LevelStyle& style = style_of(event.level);
  if (ansi_colours) line.append(style.colour);
  line.append(style.padded);
  if (ansi_colours) line.append(kReset);
  line.push_back(' ');
  if (append_spans(line, event.span, ansi_colours, shown)) line.push_back(' ');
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

bool SpanData::quiet() const noexcept {
  const uint8_t state = announced.load(std::memory_order_acquire);
  return state == kSpanQuietFresh || state == kSpanQuiet;
}

void Span::start(Level level, std::string_view target, std::string_view name) {
  data_ = std::make_shared<OwnedSpanData>(g_next_span_id.fetch_add(1, std::memory_order_relaxed), level, target, name,
                                          t_current_span, !spans_recorded());
}

void Span::record_fields(const Fields& values) const {
  announce(*data_);
  if (told(*data_)) deliver([&](Subscriber& subscriber) { subscriber.on_span_record(*data_, values); });
}

void SpanGuard::enter() {
  announce(*span_);
  previous_ = std::exchange(t_current_span, span_);
  if (told(*span_)) deliver([&](Subscriber& subscriber) { subscriber.on_span_enter(*span_); });
}

void SpanGuard::exit() {
  t_current_span = std::move(previous_);
  if (told(*span_)) deliver([&](Subscriber& subscriber) { subscriber.on_span_exit(*span_); });
}

std::shared_ptr<const SpanData> enter_once(const Span& span) {
  const SpanGuard entered = span.enter();
  return span.is_enabled() ? t_current_span : nullptr;
}

std::shared_ptr<const SpanData> exchange_current_span(std::shared_ptr<const SpanData> span) noexcept {
  return std::exchange(t_current_span, std::move(span));
}

}  // namespace base::log
