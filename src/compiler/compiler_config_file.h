// A compiler configuration kept in a YAML file, as the benchmark's settings name it.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <variant>

#include "base/reflect.h"
#include "base/result.h"
#include "compiler/bridge_error.h"

namespace compiler {

// A text that is no compiler configuration: the YAML reader's message, with its place when
// the reader gave one ("... at line 2 column 3").
struct YamlError {
  std::string message;
};
VL_TUPLE_RECORD(YamlError, "Error", message)

namespace compiler_config_error {

// A read failure prints as the bridge's I/O failure does.
using Io = bridge_error::Io;

struct Yaml {
  YamlError error;
};
VL_TUPLE_RECORD(Yaml, "Yaml", error)

}  // namespace compiler_config_error

// Debug form: the variant's name with the inner error's debug form in parentheses,
// Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }) or
// Yaml(Error("...")).
using CompilerConfigError = std::variant<compiler_config_error::Io, compiler_config_error::Yaml>;

// The configuration of the file at `path`: its whole text read as UTF-8 (a read failure or
// bytes that are not UTF-8 are Io), then parsed as one YAML mapping (Yaml otherwise). An
// empty file is the empty configuration.
base::Result<YAML::Node, CompilerConfigError> compiler_config_from_yaml_file(std::string_view path);

}  // namespace compiler
