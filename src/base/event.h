// Structured events and spans. Every event and span has a level and a target (a module
// path such as "npu_config::config", or a component such as "Sprinter" for spans) and
// carries named fields. They go to one process-wide Subscriber.
//
//   VL_DEBUG("npu_config::config", "num_slices: {}", config.num_slices);
//   VL_WARN("rt_core::driver", "request dropped").field("tag", tag).field("reason", why);
//
//   auto guard = base::log::Span(Level::Info, "Sprinter", "NpuProgram::load_to_device")
//                    .field("core", core)
//                    .enter();
//
// A disabled level costs one relaxed atomic load: the event macros evaluate neither the
// message arguments nor the fields, and a disabled span allocates nothing. (A span's field
// arguments are still evaluated; guard costly ones with Span::is_enabled.)
//
// Field values keep their kind (flag, signed or unsigned integer, float, text), so that
// exporters can tell a time in seconds from its text. A span's fields given before it is
// first entered are its creation fields; later values go through Span::record.
//
// A span's life as a subscriber sees it: new (announced at its first enter or record, or at
// its close when it was never entered), enter and exit any number of times, records, and
// close when its last handle is gone (children and entered guards hold their span).
//
// A span made while no subscriber records spans (base/span_interest.h: the text log alone
// shows them only as the context of the events inside them) is quiet: it is never announced,
// and its enters, exits, records and close reach the subscriber only while spans are
// recorded, so that a layer added while it is open sees its later calls but not its creation.
// It costs its record and the thread's current span, nothing of the subscriber's.
//
// Targets, span names and field names must outlive every span that uses them; in practice
// they are string literals.
#pragma once

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/debug.h"
#include "base/function_ref.h"
#include "base/reflect.h"
#include "base/result.h"

namespace base::log {

enum class Level : uint8_t { Error = 1, Warn, Info, Debug, Trace };
VL_ENUM(Level, Error, Warn, Info, Debug, Trace)

// The maximum level let through; Off lets nothing through.
enum class LevelFilter : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };
VL_ENUM(LevelFilter, Off, Error, Warn, Info, Debug, Trace)

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

struct UnknownLevel {
  std::string text;
  friend bool operator==(const UnknownLevel&, const UnknownLevel&) = default;
};
VL_RECORD(UnknownLevel, "UnknownLevel", text)

// unknown log level "<text>"
fmt::appender format_display(fmt::appender out, const UnknownLevel& error);

// Accepts exactly "OFF", "ERROR", "WARN", "INFO" and "DEBUG" (no case folding).
Result<LevelFilter, UnknownLevel> parse_level_filter(std::string_view text);

namespace detail {
inline constinit std::atomic<uint8_t> g_max_level{static_cast<uint8_t>(LevelFilter::Info)};
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return static_cast<uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}
void set_max_level(LevelFilter filter) noexcept;
LevelFilter max_level() noexcept;
Result<void, UnknownLevel> set_max_level_from_text(std::string_view text);

// A text that lives as long as the program (in practice a string literal), kept as a field
// value without a copy: `.field("cat", StaticText{"Sprinter"})`.
struct StaticText {
  std::string_view text;
  friend bool operator==(const StaticText&, const StaticText&) = default;
};

// A field's value with its kind. Unsigned 128-bit values carry masks such as layer targets.
// A StaticText is a text like a std::string, only not copied.
using FieldValue = std::variant<bool, int64_t, uint64_t, unsigned __int128, double, std::string, StaticText>;

// The display text: "true" or "false", integers in decimal, floats in their display form
// ("2", "0.1"), texts unchanged.
void append_field_text(std::string& out, const FieldValue& value);
std::string field_text(const FieldValue& value);

struct Field {
  std::string_view name;
  FieldValue value;
  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = boost::container::small_vector<Field, 4>;

// Values that subscribers keep with a span, each under a key of its own from
// new_extension_key. Attaching and finding take no lock. A key's value is attached once, by
// its owner, while the span is announced, and stays until the span ends.
class SpanExtensions {
 public:
  SpanExtensions() = default;
  SpanExtensions(const SpanExtensions&) = delete;
  SpanExtensions& operator=(const SpanExtensions&) = delete;
  ~SpanExtensions();

  template <class T>
  T& attach(uint64_t key, std::unique_ptr<T> value) const {
    T* raw = value.release();
    push(new Node{key, raw, [](void* p) { delete static_cast<T*>(p); }, nullptr});
    return *raw;
  }
  template <class T>
  T* find(uint64_t key) const {
    return static_cast<T*>(find_raw(key));
  }

 private:
  struct Node {
    uint64_t key;
    void* value;
    void (*destroy)(void*);
    Node* next;
  };
  void push(Node* node) const;
  void* find_raw(uint64_t key) const;

  mutable std::atomic<Node*> head_{nullptr};
};

// A key for SpanExtensions, unique in the process.
uint64_t new_extension_key() noexcept;

struct SpanData {
  uint64_t id = 0;  // unique in the process, from 1 on
  Level level = Level::Info;
  std::string_view target;
  std::string_view name;
  Fields fields;
  // The span that was current on the creating thread, if any.
  std::shared_ptr<const SpanData> parent;
  SpanExtensions extensions;
  // When the span was made, in nanoseconds of the system clock since the Unix epoch: it begins
  // then, whenever the subscriber is first told of it (0 for a quiet span, never announced).
  int64_t created_unix_nanos = 0;
  // Whether the subscriber has been told of the span, or whether a quiet one has been entered
  // or recorded (see Span); managed by the span.
  mutable std::atomic<uint8_t> announced{0};

  // Made while no subscriber recorded spans (see above).
  bool quiet() const noexcept;
};

namespace detail {
// SpanData::announced: a span takes creation fields while it is fresh.
inline constexpr uint8_t kSpanFresh = 0;
inline constexpr uint8_t kSpanAnnouncing = 1;
inline constexpr uint8_t kSpanAnnounced = 2;
inline constexpr uint8_t kSpanQuietFresh = 3;
inline constexpr uint8_t kSpanQuiet = 4;
}  // namespace detail

// The name this thread goes by in traces: the one it gave itself, else "main" for the
// process's main thread; other threads have none.
void set_thread_name(std::string name);
std::optional<std::string_view> thread_name();
// A number for the calling thread, unique in the process, handed out from 1 on first use.
uint64_t thread_number() noexcept;

struct Event {
  Level level = Level::Info;
  std::string_view target;
  std::string message;
  Fields fields;
  // The innermost span entered on the emitting thread, or null; its parents enclose it.
  const SpanData* span = nullptr;
};

// Receives every enabled event and span. Calls come from any thread, concurrently.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_event(const Event& event) = 0;
  virtual void on_span_enter(const SpanData& span) = 0;
  virtual void on_span_exit(const SpanData& span) = 0;
  // Once per span, before any other call about it; the span's creation fields are set.
  virtual void on_span_new(const SpanData&) {}
  // Values recorded on the span after its creation.
  virtual void on_span_record(const SpanData&, const Fields&) {}
  // Once per announced span, when its last handle is gone.
  virtual void on_span_close(const SpanData&) {}
  // Whether spans reach this subscriber other than as the context of the events inside them
  // (base/span_interest.h); asked when it is installed and by refresh_spans_recorded.
  virtual bool records_spans() const { return true; }
};

// Installs the process-wide subscriber and returns the one it replaces. Calls already
// under way finish on the old subscriber. Null restores the default text sink.
std::shared_ptr<Subscriber> set_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> current_subscriber();

// One line per event: "<LEVEL> <span>{<fields>}:<span>: <target>: <message> name=value ...",
// the level padded to five characters, spans from the outermost inward.
class TextSubscriber : public Subscriber {
 public:
  TextSubscriber(std::FILE* out, bool ansi_colours) : out_(out), ansi_colours_(ansi_colours) {}
  void on_event(const Event& event) override;
  void on_span_enter(const SpanData&) override {}
  void on_span_exit(const SpanData&) override {}
  bool records_spans() const override { return false; }

  static std::string format_line(const Event& event, bool ansi_colours);
  // Leaves out the enclosing spans that `shown` refuses.
  static std::string format_line(const Event& event, bool ansi_colours, FunctionRef<bool(const SpanData&)> shown);

 private:
  std::FILE* out_;
  bool ansi_colours_;
};

// A field keeps the kind of a number, a flag or a text; any other value keeps its display text.
template <class V>
FieldValue make_field_value(const V& value) {
  if constexpr (std::same_as<V, bool> || std::same_as<V, unsigned __int128> || std::same_as<V, StaticText>) {
    return value;
  } else if constexpr (std::integral<V> && !std::same_as<V, char>) {
    if constexpr (std::signed_integral<V>) {
      return static_cast<int64_t>(value);
    } else {
      return static_cast<uint64_t>(value);
    }
  } else if constexpr (std::floating_point<V>) {
    return static_cast<double>(value);
  } else if constexpr (std::convertible_to<const V&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    static_assert(Displayable<V>, "a field value has a display text");
    return fmt::format("{}", value);
  }
}

template <class V>
Field make_field(std::string_view name, const V& value) {
  return Field{name, make_field_value(value)};
}

// Built by the event macros for an enabled level; emitted at the end of the statement.
class EventBuilder {
 public:
  template <class... Args>
  EventBuilder(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args)
      : event_{level, target, fmt::format(format, std::forward<Args>(args)...), {}, nullptr} {}
  EventBuilder(const EventBuilder&) = delete;
  EventBuilder& operator=(const EventBuilder&) = delete;
  ~EventBuilder();

  template <class V>
  EventBuilder& field(std::string_view name, const V& value) {
    event_.fields.push_back(make_field(name, value));
    return *this;
  }

 private:
  Event event_;
};

class SpanGuard;

class Span {
 public:
  // A disabled span.
  Span() = default;
  // Enabled when `level` is; costs one relaxed load otherwise.
  Span(Level level, std::string_view target, std::string_view name) {
    if (enabled(level)) start(level, target, name);
  }

  bool is_enabled() const { return data_ != nullptr; }
  const SpanData* data() const { return data_.get(); }

  // A creation field, for a span that has not been entered yet; later it is recorded.
  template <class V>
  Span& field(std::string_view name, const V& value) & {
    if (!data_) return *this;
    const uint8_t state = data_->announced.load(std::memory_order_acquire);
    if (state == detail::kSpanFresh || state == detail::kSpanQuietFresh) {
      data_->fields.push_back(make_field(name, value));
    } else {
      record(name, value);
    }
    return *this;
  }
  template <class V>
  Span&& field(std::string_view name, const V& value) && {
    return std::move(field(name, value));
  }

  // Tells the subscriber of a value known after the span began; the span's creation fields
  // stay as they were.
  template <class V>
  const Span& record(std::string_view name, const V& value) const {
    if (data_) record_fields(Fields{make_field(name, value)});
    return *this;
  }

  // Enters the span on this thread until the guard ends. Spans may be entered many times.
  [[nodiscard]] SpanGuard enter() const;

 private:
  void start(Level level, std::string_view target, std::string_view name);
  void record_fields(const Fields& values) const;

  std::shared_ptr<SpanData> data_;
};

// The span is this thread's current span while the guard lives; the subscriber sees the
// enter and the exit. Guards end in the reverse order of their creation.
class [[nodiscard]] SpanGuard {
 public:
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard() {
    if (span_) exit();
  }

 private:
  friend class Span;
  explicit SpanGuard(std::shared_ptr<const SpanData> span) : span_(std::move(span)) {
    if (span_) enter();
  }
  void enter();
  void exit();

  std::shared_ptr<const SpanData> span_;
  std::shared_ptr<const SpanData> previous_;
};

inline SpanGuard Span::enter() const { return SpanGuard(data_); }

}  // namespace base::log

// An event at `level`; the arguments after the target are a fmt format and its arguments.
// Fields follow as .field(name, value). Nothing after the level is evaluated when disabled.
#define VL_EVENT(level, target, ...)  \
  if (!::base::log::enabled(level)) { \
  } else                              \
    ::base::log::EventBuilder((level), (target), __VA_ARGS__)

#define VL_ERROR(target, ...) VL_EVENT(::base::log::Level::Error, target, __VA_ARGS__)
#define VL_WARN(target, ...) VL_EVENT(::base::log::Level::Warn, target, __VA_ARGS__)
#define VL_INFO(target, ...) VL_EVENT(::base::log::Level::Info, target, __VA_ARGS__)
#define VL_DEBUG(target, ...) VL_EVENT(::base::log::Level::Debug, target, __VA_ARGS__)
#define VL_TRACE(target, ...) VL_EVENT(::base::log::Level::Trace, target, __VA_ARGS__)
