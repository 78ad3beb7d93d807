#include "rt-python/compiler_config.h"

#include <fmt/format.h>

#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

[[noreturn]] void raise_not_convertible(const char* argument, nb::handle value, const char* expected) {
  raise(PyExc_TypeError, fmt::format("{}'{}' object cannot be converted to '{}'", argument,
                                     nb::type_name(value.type()).c_str(), expected));
}

}  // namespace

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
