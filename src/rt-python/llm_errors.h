// Errors of the generation engine, its model configuration and shape operations reaching
// Python: a ValueError whose only argument is the error's display text.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "base/nd_shape.h"
#include "generator/generator_error.h"
#include "generator/hf_config_error.h"

namespace rt_python {

namespace nb = nanobind;

// The ValueError, made but not raised (the caller raises it with nb::python_error or hands it on).
nb::object message_into_pyerr(std::string_view message);
nb::object generator_error_into_pyerr(const generator::GeneratorError& error);
nb::object hf_config_error_into_pyerr(const generator::HfConfigError& error);
nb::object shape_error_into_pyerr(const base::NdError& error);

// Raises the ValueError of an engine error.
[[noreturn]] void raise_generator_error(const generator::GeneratorError& error);

// Raises `error` again; exactly a TypeError becomes TypeError "argument '<name>': <its text>"
// with `error` as its cause.
[[noreturn]] void raise_argument_error(const char* name, nb::python_error& error);

// The value of `convert()`, its failure raised as an argument's (raise_argument_error).
template <class Convert>
auto converted_argument(const char* name, Convert&& convert) {
  try {
    return convert();
  } catch (nb::python_error& error) {
    raise_argument_error(name, error);
  }
}

}  // namespace rt_python
