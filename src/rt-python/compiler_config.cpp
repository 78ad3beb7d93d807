/*
 * Checks the type of the compiler options and dumps them to YAML as separate steps, so that a
 * caller can refuse a wrong type before making anything it must close.
 */
#include "rt-python/compiler_config.h"

#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

void check_compiler_config(nb::handle value) {
  if (!value.is_none() && !PyDict_Check(value.ptr())) {
    raise_not_convertible("argument 'compiler_config': ", value, "PyDict");
  }
}

std::optional<std::string> compiler_config_to_yaml(nb::handle value) {
  if (value.is_none()) return std::nullopt;
  nb::object text = well_known::yaml::dump()(value);
  if (!PyUnicode_Check(text.ptr())) raise_not_convertible("", text, "PyString");
  return utf8_text(text);
}

}  // namespace rt_python
