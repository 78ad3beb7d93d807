/*
 * Turns a YAML file into a configuration mapping by reading it and then parsing its text, with the
 * failure of each step wrapped in its own error alternative.
 */
#include "compiler/compiler_config_file.h"

#include <fmt/format.h>

#include "base/text_file.h"
#include "compiler/config_yaml.h"

namespace compiler {

namespace {

base::Result<YAML::Node, YamlError> parse_config(const std::string& text) {
  YAML::Node node;
  try {
    node = load_config_text(text);
  } catch (const YAML::Exception& error) {
    if (error.mark.is_null()) return base::unexpected(YamlError{error.msg});
    return base::unexpected(
        YamlError{fmt::format("{} at line {} column {}", error.msg, error.mark.line + 1, error.mark.column + 1)});
  }
  // Text holding only comments or an explicit null also parses to Null, and becomes an empty map
  // so that success always yields a mapping.
  if (node.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!node.IsMap()) return base::unexpected(YamlError{"the compiler configuration is not a mapping"});
  return node;
}

}  // namespace

base::Result<YAML::Node, CompilerConfigError> compiler_config_from_yaml_file(std::string_view path) {
  base::Result<std::string, base::IoError> text = base::read_utf8_file(path);
  if (!text) return base::unexpected(compiler_config_error::Io{std::move(text).error()});
  base::Result<YAML::Node, YamlError> config = parse_config(*text);
  if (!config) return base::unexpected(compiler_config_error::Yaml{std::move(config).error()});
  return *std::move(config);
}

}  // namespace compiler
