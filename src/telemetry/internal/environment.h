// Reading the telemetry settings of the environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace telemetry::internal {

// The variable's text, or nothing when it is unset or not UTF-8.
std::optional<std::string> env_text(const char* name);

// The bytes buffered before a write of the trace file that the environment names.
inline constexpr std::size_t kTraceFileBuffer = 8192;

}  // namespace telemetry::internal
