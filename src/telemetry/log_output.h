// The process-wide subscriber of telemetry: the dynamic layer registry, and above it the text
// log with a filter of its own. It is installed once per process, by the first set-up that
// asks; later installations have no effect.
//
// Text log lines: "<timestamp> <LEVEL> <spans>: <target>: <message> <name=value ...>". The
// timestamp is local time in RFC 3339 form at the offset taken when the log was installed
// ("2024-05-01T12:34:56.5+02:00", "...Z" at offset zero), or UTC with microseconds when no
// offset was found ("2024-05-01T10:34:56.500000Z").
//
// While dynamic layers are registered the process records every level, so that profilers
// see debug spans too; the text log keeps to its own filter.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"
#include "base/function_ref.h"
#include "telemetry/dynamic_registry.h"

namespace telemetry {

// Filter directives of the text log, separated by commas: a level ("info") or a target and
// a level ("velmora_generator::scheduler=debug"), levels named off, error, warn, info, debug
// or trace in any case. A record passes at the level of the directive with the longest
// target that begins its target, else at the bare level, else not at all.
class LogFilter {
 public:
  // Nothing when any directive is not valid.
  static std::optional<LogFilter> parse(std::string_view text);
  static LogFilter from_level(base::log::LevelFilter level);
  // This filter, refusing also every record whose target is exactly `target` (a target that
  // only begins with it passes as before).
  LogFilter excluding_target(std::string target) &&;

  bool enabled(base::log::Level level, std::string_view target) const;
  // The highest level any directive lets through.
  base::log::LevelFilter max_level() const;

 private:
  struct Directive {
    std::string target;
    base::log::LevelFilter level;
  };
  std::vector<Directive> directives_;  // longest target first
  base::log::LevelFilter default_level_ = base::log::LevelFilter::Off;
  std::optional<std::string> excluded_target_;
};

// An offset east of UTC, in seconds.
using UtcOffset = std::chrono::seconds;

// The local offset now, or nothing when the system's conversion fails or gives 26 hours or
// more.
std::optional<UtcOffset> local_utc_offset();

// The timestamp of a log line (see above); "<unknown time>" when the local form cannot be
// written (an offset with seconds).
std::string log_timestamp(std::chrono::system_clock::time_point time, std::optional<UtcOffset> offset);

struct LogOutput {
  LogFilter filter = LogFilter::from_level(base::log::LevelFilter::Info);
  bool ansi_colours = true;
  std::optional<UtcOffset> utc_offset;
  std::FILE* out = stdout;
};

// One line per event with a timestamp, written to `out`. The layer sees no span that the
// output's filter refuses: such spans are left out of the lines of the events inside them.
class LogTextLayer final : public base::log::Subscriber {
 public:
  explicit LogTextLayer(const LogOutput& output)
      : out_(output.out), ansi_colours_(output.ansi_colours), utc_offset_(output.utc_offset), filter_(output.filter) {}
  void on_event(const base::log::Event& event) override;
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  bool records_spans() const override { return false; }

  std::string format_line(const base::log::Event& event, std::chrono::system_clock::time_point time) const;

 private:
  std::FILE* out_;
  bool ansi_colours_;
  std::optional<UtcOffset> utc_offset_;
  LogFilter filter_;
};

// Runs each write of the text log at descriptor `fd`. The Python module installs one that lets
// go of the interpreter lock around a write that would wait (standard output a full pipe) when
// the writing thread holds it, so that the wait does not stop every Python thread.
using LogWriteGate = void (*)(int fd, base::FunctionRef<void()> write);
void set_log_write_gate(LogWriteGate gate);

// The registry with a static layer above it that sees what its filter lets through.
class SubscriberStack final : public base::log::Subscriber {
 public:
  SubscriberStack(std::shared_ptr<base::log::Subscriber> static_layer, LogFilter filter);

  const std::shared_ptr<DynamicRegistryLayer>& registry() const { return registry_; }

  void on_event(const base::log::Event& event) override;
  void on_span_enter(const base::log::SpanData& span) override;
  void on_span_exit(const base::log::SpanData& span) override;
  void on_span_new(const base::log::SpanData& span) override;
  void on_span_record(const base::log::SpanData& span, const base::log::Fields& values) override;
  void on_span_close(const base::log::SpanData& span) override;
  // While the registry holds layers, or when the static layer records spans.
  bool records_spans() const override;

 private:
  bool passes(const base::log::SpanData& span) const { return filter_.enabled(span.level, span.target); }

  std::shared_ptr<DynamicRegistryLayer> registry_;
  std::shared_ptr<base::log::Subscriber> static_layer_;
  LogFilter filter_;
};

// Installs the registry and the text log as the process's subscriber unless telemetry
// installed one before; whether this call installed it.
bool install_log_subscriber(const LogOutput& output);

// The registry of the process's subscriber. When telemetry has installed none yet, installs
// the registry above the subscriber in place, which keeps its level. Stops with "`DynamicRegistryLayer`
// is not registered" when the process's subscriber was replaced by one without it.
std::shared_ptr<DynamicRegistryLayer> process_registry();

}  // namespace telemetry
