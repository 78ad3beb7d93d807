// Reading the telemetry settings of the environment.
#pragma once

#include <optional>
#include <string>

namespace telemetry::internal {

// The variable's text, or nothing when it is unset or not UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace telemetry::internal
