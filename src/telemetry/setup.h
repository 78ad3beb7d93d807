// The telemetry set-up of objects built from Python without a runtime (the torch backend,
// the compiled-graph runners, the LLM engine): once per process the text log and the layer
// registry, and per call a Chrome trace of the spans whose target is named by
// VELMORA_TELEMETRY_TARGET, written to VELMORA_PROFILER_OUTPUT_PATH.
//
// Environment, read once at first use unless said otherwise:
//   VELMORA_LOG                   filter directives of the text log (log_output.h); "info"
//                                 when unset or not valid
//   NO_COLOR                      non-empty: no ANSI colours in the text log
//   VELMORA_TELEMETRY_TARGET      the targets traced, default "telemetry_core": a record
//                                 passes when its target occurs in this text
//   VELMORA_PROFILER_OUTPUT_PATH  read at every call: the trace file, its extension made
//                                 "json"; missing directories are created
// Calls naming the same file while its trace is open share that trace, and so do they with
// the process trace of runtime_setup.h: one exporter writes each file.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "telemetry/profiler.h"

namespace telemetry {

// Installs the text log and the registry (once per process), then starts the trace of
// VELMORA_PROFILER_OUTPUT_PATH when it is set. The guard keeps the trace open; null when
// there is none. Failures to create the file or its directory are reported on standard error
// and give no guard.
std::shared_ptr<DynamicLayerGuard> init_telemetry();

// The trace of the calls above for `path` as given (before the extension is made "json").
std::shared_ptr<DynamicLayerGuard> start_trace(const std::filesystem::path& path);

// The path with the extension "json" (replacing another one, case-sensitively). Its file
// name is its last component past trailing separators and "." components ("out/" becomes
// out.json); a path without one ("..", ".", "/") is left as it is.
std::filesystem::path trace_output_path(std::filesystem::path path);

// Whether the target occurs in `setting` (an empty target always does).
bool target_in(std::string_view setting, std::string_view target);
// The same against VELMORA_TELEMETRY_TARGET.
bool telemetry_target_filter(std::string_view target);

}  // namespace telemetry
