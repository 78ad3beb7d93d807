// The `compiler_config` keyword of the creating calls: None, or a dict of options for the
// compiler, passed on as the YAML text the `yaml` module's `dump` makes of it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

namespace nb = nanobind;

namespace rt_python {

// None or a dict (a subclass too); anything else is the TypeError "argument
// 'compiler_config': 'list' object cannot be converted to 'PyDict'".
void check_compiler_config(nb::handle value);

// `yaml.dump(value)` for a dict, nothing for None. An exception of `dump` reaches the caller
// unchanged; a result that is not a str is a TypeError. Needs the interpreter lock.
std::optional<std::string> compiler_config_to_yaml(nb::handle value);

}  // namespace rt_python
