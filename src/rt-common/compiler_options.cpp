#include "rt-common/compiler_options.h"

#include <string>

#include "compiler/config_yaml.h"

namespace rt_common {

base::Result<YAML::Node, RuntimeCoreError> parse_compiler_config(std::string_view text) {
  try {
    return compiler::load_config_text(std::string(text));
  } catch (const YAML::Exception& error) {
    return base::unexpected(into_runtime_core_error(
        runtime_error::CompilerError{std::string("Failed to parse a compiler option, ") + error.what()}));
  }
}

}  // namespace rt_common
