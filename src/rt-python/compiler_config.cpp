#include "rt-python/compiler_config.h"

#include <fmt/format.h>

#include "rt-python/py_support.h"

namespace rt_python {

namespace {

// `yaml.dump`, imported once and kept for the life of the process (never released: the
// interpreter may be gone when static objects are).
nb::handle yaml_dump() {
  static PyObject* dump = nullptr;
  if (dump == nullptr) dump = nb::object(nb::module_::import_("yaml").attr("dump")).release().ptr();
  return dump;
}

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
  nb::object text = yaml_dump()(value);
  if (!PyUnicode_Check(text.ptr())) raise_not_convertible("", text, "PyString");
  return std::string(nb::borrow<nb::str>(text).c_str());
}

}  // namespace rt_python
