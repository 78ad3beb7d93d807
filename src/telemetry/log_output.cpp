/*
 * Parses filter directives, writes timestamps and log lines, and installs the process's
 * subscriber. An event enters SubscriberStack, which hands it to the dynamic registry unfiltered
 * and to the static layer only when the filter lets it through; LogTextLayer then builds the whole
 * line before writing and flushing it. The global maximum level is raised to Trace while dynamic
 * layers exist and returns to the filter's highest level when they are gone. Both set-up functions
 * share one once-cell, so whichever runs first decides the static layer.
 */
#include "telemetry/log_output.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "base/once_cell.h"
#include "base/span_interest.h"
#include "base/panic.h"

namespace telemetry {

using base::log::Level;
using base::log::LevelFilter;

namespace {

struct LevelName {
  std::string_view name;
  LevelFilter level;
};
constexpr std::array<LevelName, 6> kLevelNames = {{
    {"off", LevelFilter::Off},
    {"error", LevelFilter::Error},
    {"warn", LevelFilter::Warn},
    {"info", LevelFilter::Info},
    {"debug", LevelFilter::Debug},
    {"trace", LevelFilter::Trace},
}};

// ASCII letters only: std::tolower follows the process's locale, and in a Turkish one 'I' has
// no single-byte lower case.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the input is folded, since the table's names are lower case already. The sizes are compared
// first, which also keeps std::equal inside the entry: "WARN" matches, "warning" does not.
std::optional<LevelFilter> parse_level(std::string_view text) {
  for (const LevelName& entry : kLevelNames) {
    if (text.size() == entry.name.size() &&
        std::equal(text.begin(), text.end(), entry.name.begin(),
                   [](char a, char b) { return ascii_lower(a) == b; })) {
      return entry.level;
    }
  }
  return std::nullopt;
}

// For "  a b " the first kept index is 2 and the last 4, so the length is 4 - 2 + 1 = 3 and the
// blank inside stays.
std::string_view trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Compares by number, so both enums have to share one scale that grows with verbosity and has Off
// below every Level.
bool passes(Level level, LevelFilter filter) { return static_cast<uint8_t>(level) <= static_cast<uint8_t>(filter); }

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// Installed by the first set-up of the process.
constinit base::OnceCell<std::shared_ptr<SubscriberStack>> g_installed;

void install(std::shared_ptr<SubscriberStack> stack, LevelFilter level) {
  base::log::set_max_level(level);
  base::log::set_subscriber(std::move(stack));
}

}  // namespace

// --- LogFilter --------------------------------------------------------------------------------

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  // The default level starts at Off, so "a=debug" alone refuses every record whose target does not
  // begin with "a". A later bare level replaces an earlier one: "info,warn" leaves Warn.
  LogFilter filter;
  while (true) {
    const size_t comma = text.find(',');
    // Without a further comma, npos makes substr take the rest of the text. Blank directives are
    // skipped, so "info,,a=debug" is valid.
    const std::string_view directive = trim(text.substr(0, comma));
    if (!directive.empty()) {
      const size_t equals = directive.find('=');
      if (equals == std::string_view::npos) {
        if (const auto level = parse_level(directive)) {
          filter.default_level_ = *level;
        } else {
          // A bare word that names no level is taken as a target, and everything from targets
          // beginning with it passes.
          filter.directives_.push_back(Directive{std::string(directive), LevelFilter::Trace});
        }
      } else {
        const std::string_view target = trim(directive.substr(0, equals));
        const auto level = parse_level(trim(directive.substr(equals + 1)));
        // One bad directive voids the whole text: "=info", "a=" and "a=b=info" (whose level would
        // be "b=info") all end here.
        if (target.empty() || !level) return std::nullopt;
        filter.directives_.push_back(Directive{std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // enabled() stops at the first target that fits, so the longer ones must come first. Because the
  // sort is stable, the earlier of two directives for the same target decides: "a=info,a=debug"
  // lets "a" through at Info.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::from_level(LevelFilter level) {
  LogFilter filter;
  filter.default_level_ = level;
  return filter;
}

// Moves out of this filter, hence the && qualifier. There is room for one exclusion, so a second
// call replaces the first.
LogFilter LogFilter::excluding_target(std::string target) && {
  excluded_target_ = std::move(target);
  return std::move(*this);
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  // Tested before the directives, so the exclusion wins even over one that names the same target.
  if (excluded_target_ && target == *excluded_target_) return false;
  for (const Directive& directive : directives_) {
    // The first fit decides even when it refuses: with "a=trace,a::b=error" a Warn record of
    // "a::b::c" is refused, and "a=trace" is not tried.
    if (target.starts_with(directive.target)) return passes(level, directive.level);
  }
  return passes(level, default_level_);
}

LevelFilter LogFilter::max_level() const {
  // The excluded target plays no part here. The result is an upper bound for what enabled() can
  // pass, which is what a global level needs.
  LevelFilter highest = default_level_;
  for (const Directive& directive : directives_) highest = std::max(highest, directive.level);
  return highest;
}

// --- Timestamps -------------------------------------------------------------------------------

std::optional<UtcOffset> local_utc_offset() {
  const time_t now = time(nullptr);
  struct tm local{};
  if (localtime_r(&now, &local) == nullptr) return std::nullopt;
  // Both bounds are open: 93599 seconds passes, 93600 does not.
  if (local.tm_gmtoff <= -26 * 3600 || local.tm_gmtoff >= 26 * 3600) return std::nullopt;
  return UtcOffset(local.tm_gmtoff);
}

std::string log_timestamp(std::chrono::system_clock::time_point time, std::optional<UtcOffset> offset) {
  using namespace std::chrono;
  // The offset is added before the split into day and clock, so the date moves too: 23:30 UTC at
  // +02:00 becomes 01:30 of the next day.
  const auto instant = time_point_cast<nanoseconds>(time) + offset.value_or(UtcOffset(0));
  // Floor rather than truncation, so that an instant before 1970 falls on its own day and the
  // clock part is not negative.
  const auto day = floor<days>(instant);
  const year_month_day date(day);
  const hh_mm_ss clock(instant - day);
  const int64_t nanos = clock.subseconds().count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (!offset) {
    // Six digits at all times, cut and not rounded: 1999 ns prints as ".000001Z".
    fmt::format_to(std::back_inserter(text), ".{:06}Z", nanos / 1000);
    return text;
  }
  if (offset->count() % 60 != 0) return "<unknown time>";
  if (nanos != 0) {
    // Padded to nine digits before the trailing zeros go: 500000000 ns leaves "5", and 1000 ns
    // leaves "000001". Some digit is not zero here, so the search finds one.
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  const int64_t minutes = offset->count() / 60;
  if (minutes == 0) {
    text += 'Z';
  } else {
    // The sign is split off before dividing: -90 minutes prints "-01:30", where dividing the
    // negative number would give -1 and -30.
    const int64_t magnitude = minutes < 0 ? -minutes : minutes;
    fmt::format_to(std::back_inserter(text), "{}{:02}:{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return text;
}

// --- LogTextLayer -----------------------------------------------------------------------------

std::string LogTextLayer::format_line(const base::log::Event& event, std::chrono::system_clock::time_point time) const {
  std::string line;
  if (ansi_colours_) line += kDim;
  line += log_timestamp(time, utc_offset_);
  if (ansi_colours_) line += kReset;
  line += ' ';
  // The stack keeps refused spans out of this layer's callbacks, but an event still leads to them
  // through its span and parents, so the line has to filter them itself.
  line += base::log::TextSubscriber::format_line(
      event, ansi_colours_, [&](const base::log::SpanData& span) { return filter_.enabled(span.level, span.target); });
  return line;
}

namespace {

// Null means that lines are written directly. The release store pairs with the acquire load in
// on_event, so whatever the installing thread prepared before the store is visible to a gate
// running on another thread.
std::atomic<LogWriteGate> g_log_write_gate{nullptr};

}  // namespace

void set_log_write_gate(LogWriteGate gate) { g_log_write_gate.store(gate, std::memory_order_release); }

void LogTextLayer::on_event(const base::log::Event& event) {
  const std::string line = format_line(event, std::chrono::system_clock::now());
  // Each line leaves the stream's buffer at once: held there (standard output a file or a
  // pipe), lines were lost when the process was killed and written twice by a forked child
  // that exited normally.
  const auto write = [&] {
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  };
  // The gate gets a reference to a local lambda that itself refers to the local line, so it must
  // run the write before it returns and must not keep it.
  const LogWriteGate gate = g_log_write_gate.load(std::memory_order_acquire);
  if (gate != nullptr) {
    gate(::fileno(out_), write);
  } else {
    write();
  }
}

// --- SubscriberStack --------------------------------------------------------------------------

SubscriberStack::SubscriberStack(std::shared_ptr<base::log::Subscriber> static_layer, LogFilter filter)
    : registry_(std::make_shared<DynamicRegistryLayer>()),
      static_layer_(std::move(static_layer)),
      filter_(std::move(filter)) {
  // The level is copied into the callback, which therefore needs nothing of the stack and may
  // outlive it together with a registry that others still hold.
  registry_->set_on_layers_changed([level = filter_.max_level()](bool any) {
    base::log::set_max_level(any ? LevelFilter::Trace : level);
    // records_spans() depends on has_layers(), so its answer can change along with the layers.
    base::log::refresh_spans_recorded();
  });
}

bool SubscriberStack::records_spans() const { return registry_->has_layers() || static_layer_->records_spans(); }

void SubscriberStack::on_event(const base::log::Event& event) {
  registry_->on_event(event);
  if (filter_.enabled(event.level, event.target)) static_layer_->on_event(event);
}

// The verdict rests only on the span's level and target, so the static layer gets every callback
// of a span or none, and never an exit without its enter.
void SubscriberStack::on_span_new(const base::log::SpanData& span) {
  registry_->on_span_new(span);
  if (passes(span)) static_layer_->on_span_new(span);
}

void SubscriberStack::on_span_record(const base::log::SpanData& span, const base::log::Fields& values) {
  registry_->on_span_record(span, values);
  if (passes(span)) static_layer_->on_span_record(span, values);
}

void SubscriberStack::on_span_enter(const base::log::SpanData& span) {
  registry_->on_span_enter(span);
  if (passes(span)) static_layer_->on_span_enter(span);
}

void SubscriberStack::on_span_exit(const base::log::SpanData& span) {
  registry_->on_span_exit(span);
  if (passes(span)) static_layer_->on_span_exit(span);
}

void SubscriberStack::on_span_close(const base::log::SpanData& span) {
  registry_->on_span_close(span);
  if (passes(span)) static_layer_->on_span_close(span);
}

// --- Installation -----------------------------------------------------------------------------

bool install_log_subscriber(const LogOutput& output) {
  bool installed = false;
  // The flag turns true only in the call whose initializer runs. If process_registry() came first,
  // this output is not used.
  g_installed.get_or_init([&] {
    auto stack = std::make_shared<SubscriberStack>(std::make_shared<LogTextLayer>(output), output.filter);
    install(stack, output.filter.max_level());
    installed = true;
    return stack;
  });
  return installed;
}

std::shared_ptr<DynamicRegistryLayer> process_registry() {
  g_installed.get_or_init([] {
    // The subscriber in place becomes the static layer behind a filter at the present level, so it
    // sees no extra records when dynamic layers raise the global level to Trace.
    const LevelFilter level = base::log::max_level();
    auto stack = std::make_shared<SubscriberStack>(base::log::current_subscriber(), LogFilter::from_level(level));
    install(stack, level);
    return stack;
  });
  // Looks at the current subscriber and not at the stack kept in g_installed, so that a
  // replacement made since then is noticed.
  const auto stack = std::dynamic_pointer_cast<SubscriberStack>(base::log::current_subscriber());
  if (stack == nullptr) base::panic("`DynamicRegistryLayer` is not registered");
  return stack->registry();
}

}  // namespace telemetry
