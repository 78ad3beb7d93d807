#include "telemetry/setup.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/io_error.h"
#include "base/once_cell.h"
#include "base/utf8.h"
#include "telemetry/exporter_chrome.h"
#include "telemetry/internal/environment.h"
#include "telemetry/internal/trace_files.h"
#include "telemetry/log_output.h"

namespace telemetry {

std::optional<std::string> internal::env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

namespace {

using internal::env_text;

void install_log_subscriber_once(std::optional<UtcOffset> offset) {
  static constinit base::OnceCell<bool> installed;
  installed.get_or_init([&] {
    LogOutput output;
    const std::optional<std::string> directives = env_text("VELMORA_LOG");
    output.filter =
        LogFilter::parse(directives.value_or("info")).value_or(LogFilter::from_level(base::log::LevelFilter::Info));
    const std::optional<std::string> no_colour = env_text("NO_COLOR");
    output.ansi_colours = !no_colour || no_colour->empty();
    output.utc_offset = offset;
    return install_log_subscriber(output);
  });
}

void report(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The end of the path's last component that is neither empty (after a trailing separator)
// nor ".": "out/" and "out/." end where "out" does.
std::size_t last_component_end(const std::string& text) {
  std::size_t end = text.size();
  for (;;) {
    while (end > 0 && text[end - 1] == '/') --end;
    if (end == 0 || text[end - 1] != '.' || (end >= 2 && text[end - 2] != '/')) break;
    --end;
  }
  return end;
}

}  // namespace

std::filesystem::path trace_output_path(std::filesystem::path path) {
  // The file is named by the last component: "out/" and "out/." name the file out, made
  // out.json. A path that ends in ".." or names only the current directory or the root names
  // no file and stays.
  const std::string& text = path.native();
  const std::size_t end = last_component_end(text);
  const std::size_t slash = end == 0 ? std::string::npos : text.rfind('/', end - 1);
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (end == start || std::string_view(text).substr(start, end - start) == "..") return path;
  std::filesystem::path file(text.substr(0, end));
  if (file.extension() == ".json") return path;
  file.replace_extension(".json");
  return file;
}

bool target_in(std::string_view setting, std::string_view target) {
  return setting.find(target) != std::string_view::npos;
}

bool telemetry_target_filter(std::string_view target) {
  static constinit base::OnceCell<std::string> setting;
  return target_in(setting.get_or_init([] { return env_text("VELMORA_TELEMETRY_TARGET").value_or("telemetry_core"); }),
                   target);
}

std::shared_ptr<DynamicLayerGuard> start_trace(const std::filesystem::path& given) {
  const std::filesystem::path path = trace_output_path(given);
  // The directory of the last component: "run.json/" names no directory run.json to make but
  // a file that cannot be made, which its creation reports.
  const std::filesystem::path parent =
      std::filesystem::path(path.native().substr(0, last_component_end(path.native()))).parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      report(fmt::format("fail to create a profiler output directory at {}: {}", parent.native(),
                         base::IoError::from_os_error(error.value())));
      return nullptr;
    }
  }
  return internal::shared_trace(path, [&]() -> std::unique_ptr<DynamicLayerGuard> {
    auto file = OutputFile::create(path, internal::kTraceFileBuffer);
    if (!file) {
      report(fmt::format("fail to create a profiler output file at {}: {}", path.native(), file.error()));
      return nullptr;
    }
    auto profiler =
        TelemetryProfiler::create(std::make_unique<exporter::chrome::Exporter>(std::move(*file)), BatchSettings{});
    auto guard =
        enable(process_registry(), std::make_unique<Filtered>(std::move(profiler), [](const Metadata& metadata) {
                 return telemetry_target_filter(metadata.target);
               }));
    if (!guard) {
      report(fmt::format("fail to add a profiler for {}: {}", path.native(), guard.error()));
      return nullptr;
    }
    return std::move(*guard);
  });
}

std::shared_ptr<DynamicLayerGuard> init_telemetry() {
  install_log_subscriber_once(local_utc_offset());
  const std::optional<std::string> path = env_text("VELMORA_PROFILER_OUTPUT_PATH");
  if (!path) return nullptr;
  return start_trace(*path);
}

}  // namespace telemetry
