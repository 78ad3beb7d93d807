/*
 * Sets up the text log and an optional trace of the whole process from environment variables.
 * Logging is set up once, and its first failure is repeated to every caller. Starting and stopping
 * the profiler share one mutex-guarded state that holds the layer's guard; dropping the last
 * reference to that guard removes the layer and completes the file.
 */
#include "telemetry/runtime_setup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/debug.h"
#include "base/panic.h"
#include "telemetry/exporter_chrome.h"
#include "telemetry/internal/environment.h"
#include "telemetry/internal/trace_files.h"
#include "telemetry/log_output.h"
#include "telemetry/profiler.h"

namespace telemetry {

namespace {

using internal::env_text;

// The whole value must be one level name in any case: "Info" works, while a directive such as
// "a=debug" ends in the panic, which shows the upper-cased text.
base::log::LevelFilter log_level() {
  const std::optional<std::string> text = env_text("VELMORA_LOG_LEVEL");
  if (!text) return base::log::LevelFilter::Info;
  std::string upper = *text;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  using base::log::LevelFilter;
  const std::pair<std::string_view, LevelFilter> levels[] = {{"OFF", LevelFilter::Off},
                                                             {"ERROR", LevelFilter::Error},
                                                             {"WARN", LevelFilter::Warn},
                                                             {"INFO", LevelFilter::Info},
                                                             {"DEBUG", LevelFilter::Debug}};
  for (const auto& [name, level] : levels) {
    if (upper == name) return level;
  }
  base::panic("invalid log level " + base::debug_string(upper) + " in the environment variable `VELMORA_LOG_LEVEL`");
}

struct ProcessProfiler {
  std::mutex mutex;
  bool started = false;
  // Shared with a per-call trace of the same file, which then writes it to its own end.
  std::shared_ptr<DynamicLayerGuard> guard;
};

ProcessProfiler& process_profiler() {
  static ProcessProfiler profiler;
  return profiler;
}

}  // namespace

void set_up_logging() {
  // The outcome of the first call, kept: a refused level refuses every later call too.
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    // The panic must not leave the lambda: call_once would count the run as not done, and the next
    // caller would repeat the set-up.
    try {
      LogOutput output;
      output.filter = LogFilter::from_level(log_level());
      const std::optional<std::string> no_colour = env_text("NO_COLOR");
      output.ansi_colours = !no_colour || no_colour->empty();
      output.utc_offset = std::nullopt;  // UTC with microseconds
      if (!install_log_subscriber(output)) {
        VL_WARN("velmora::runtime", "do not set up logging");
      }
    } catch (const base::Panic& panic) {
      failure = panic.message();
    }
  });
  // Read without a lock, because call_once makes the first run's writes visible to every caller
  // that returns from it.
  if (failure) base::panic(*failure);
}

void start_process_profiler_from_environment() {
  ProcessProfiler& profiler = process_profiler();
  const std::lock_guard lock(profiler.mutex);
  if (profiler.started) return;
  const std::optional<std::string> path = env_text("VELMORA_PROFILER_OUTPUT_PATH");
  if (!path) return;
  // Set only once a path is found, so a call without the variable leaves a later one free to
  // start. It is set before the file is opened and stays set after a stop, so neither a failed
  // open nor a stop leads to a second start.
  profiler.started = true;
  profiler.guard = internal::shared_trace(*path, [&]() -> std::unique_ptr<DynamicLayerGuard> {
    auto file = OutputFile::create(*path, internal::kTraceFileBuffer);
    if (!file) {
      // Goes straight to standard error, and the process carries on without a profiler.
      const std::string line = fmt::format("fail to create a profiler output file at {}: {}\n", *path, file.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
      return nullptr;
    }
    auto layer =
        TelemetryProfiler::create(std::make_unique<exporter::chrome::Exporter>(std::move(*file)), BatchSettings{});
    auto guard = enable(process_registry(), std::move(layer));
    if (!guard) base::panic(fmt::format("{}", guard.error()));
    return std::move(*guard);
  });
}

void stop_process_profiler() {
  std::shared_ptr<DynamicLayerGuard> guard;
  {
    ProcessProfiler& profiler = process_profiler();
    const std::lock_guard lock(profiler.mutex);
    // Moved out under the lock but released after it, since dropping the last reference waits for
    // the exporter's output. A repeated stop finds an empty pointer and does nothing.
    guard = std::move(profiler.guard);
  }
  guard.reset();
}

}  // namespace telemetry
