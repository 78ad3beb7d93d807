// The compiler's free-form options: YAML text from the caller, read into a value tree that
// the runtime keeps and hands to the compiler unchanged in content.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string_view>

#include "base/result.h"
#include "rt-common/errors.h"

namespace rt_common {

// One YAML document, read by compiler::load_config_text; text that does not read as one is a
// compilation error "Failed to parse a compiler option, " followed by the reader's message.
base::Result<YAML::Node, RuntimeCoreError> parse_compiler_config(std::string_view text);

}  // namespace rt_common
