// What the environment of the process tells the runtime core: deprecated variables that draw
// a warning at every runtime creation, and the DOT graph path of a registration. A variable
// whose value is not valid UTF-8 counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace rt_common {

// The value of an environment variable, when it is set to valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Deprecated variable and its replacement (when it has one).
using DeprecatedEnv = std::pair<std::string_view, std::optional<std::string_view>>;
const std::vector<DeprecatedEnv>& deprecated_envs();

// One WARN event (target velmora_rt_core::consts::envs) per deprecated variable that is set:
// "NPU_DEVNAME will be deprecated. Use VELMORA_DEVICES instead."
void warn_deprecated_envs();

// With ENABLE_DOT_GRAPH set (to anything, the empty text included): `name` + ".dot", or,
// without a name, the current directory joined with seven random letters and digits +
// ".dot". Without the variable, nothing. "No current directory" when it cannot be found.
base::Result<std::optional<std::string>, std::string> dot_graph_path(const std::optional<std::string>& name);

}  // namespace rt_common
