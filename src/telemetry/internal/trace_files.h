// The trace files being written, one exporter each: the per-call traces of setup.h and the
// process trace of runtime_setup.h both open their file here, so that two traces of one file
// share it instead of writing it over each other.
#pragma once

#include <filesystem>
#include <memory>

#include "base/function_ref.h"
#include "telemetry/profiler.h"

namespace telemetry::internal {

// The guard of the trace open on `path` (the same file by any name), or else the one `open`
// makes (null when it fails), kept as open on `path` until its last holder drops it. The last
// holder closes the trace under the registry's lock, so that no new trace truncates a file
// that is still being completed.
std::shared_ptr<DynamicLayerGuard> shared_trace(const std::filesystem::path& path,
                                                base::FunctionRef<std::unique_ptr<DynamicLayerGuard>()> open);

}  // namespace telemetry::internal
