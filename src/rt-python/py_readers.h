// The pieces the readers of the LLM interfaces' Python objects are made of: attributes by
// interned name, integers and texts with the binding layer's conversion errors, field errors
// ("failed to extract field <Record>.<field>" caused by the field's failure), sequences that
// refuse a `str`, and dicts read in their own order. Each raises nb::python_error.
#pragma once

#include <nanobind/nanobind.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt-python/py_support.h"

namespace rt_python {

namespace nb = nanobind;

// An attribute name made a Python string once per process (the interpreter lock held).
PyObject* interned_name(const char* name);
nb::object attribute(nb::handle object, const char* name);

// The qualified name of the value's type.
std::string qualified_type_name(nb::handle value);
// numpy's boolean scalar (its type is "bool" of module "numpy", "bool_" before numpy 2).
bool is_numpy_bool(nb::handle value);
[[noreturn]] void raise_cannot_convert(nb::handle value, std::string_view expected);

std::uint64_t to_unsigned(nb::handle value);
std::string to_string(nb::handle value);

// The value of attribute `name` converted; a failed conversion becomes TypeError
// "failed to extract field <record>.<name>" with it as the cause. A failed lookup passes.
template <class Convert>
auto field(nb::handle object, const char* record, const char* name, Convert&& convert) {
  nb::object value = attribute(object, name);
  try {
    return convert(value);
  } catch (nb::python_error& error) {
    nb::raise_from(error, PyExc_TypeError, "%s", fmt::format("failed to extract field {}.{}", record, name).c_str());
  }
}

// The conversion of a single-value wrapper or list, with its failure in the field ".0".
template <class Convert>
auto wrapped(const char* record, Convert&& convert) {
  try {
    return convert();
  } catch (nb::python_error& error) {
    nb::raise_from(error, PyExc_TypeError, "%s", fmt::format("failed to extract field {}.0", record).c_str());
  }
}

// The iteration of a sequence other than a `str`: its length when it tells one, else -1.
Py_ssize_t sequence_length(nb::handle value);

// Room reserved ahead for the items a sequence's length announces: its `__len__` may tell
// anything, so beyond this the list grows as the items come.
inline constexpr std::size_t kMaxReservedItems = 4096;

// A sequence other than a `str`, each item converted in iteration order.
template <class T, class Convert>
std::vector<T> list_of(nb::handle value, Convert&& convert) {
  std::vector<T> list;
  const Py_ssize_t length = sequence_length(value);
  if (length > 0) list.reserve(std::min(static_cast<std::size_t>(length), kMaxReservedItems));
  PyObject* iterator = PyObject_GetIter(value.ptr());
  if (iterator == nullptr) throw nb::python_error();
  const nb::object held = nb::steal(iterator);
  while (PyObject* item = PyIter_Next(iterator)) list.push_back(convert(nb::steal(item)));
  if (PyErr_Occurred() != nullptr) throw nb::python_error();
  return list;
}

// Raises the interpreter's own error for a dict changed while it is read.
void check_unchanged_dict(nb::handle dict, Py_ssize_t size);
// The interpreter's error for a dict whose keys changed, its size kept, while it is read.
[[noreturn]] void raise_changed_keys();

// Each entry of a `dict` (or subclass) in its own order, handed to `visit(key, value)`; a dict
// changed meanwhile ends the reading with RuntimeError.
template <class Visit>
void for_each_entry(nb::handle value, Visit&& visit) {
  if (!PyDict_Check(value.ptr())) raise_cannot_convert(value, "PyDict");
  const Py_ssize_t size = PyDict_Size(value.ptr());
  Py_ssize_t position = 0;
  Py_ssize_t visited = 0;
  PyObject* key = nullptr;
  PyObject* mapped = nullptr;
  while (PyDict_Next(value.ptr(), &position, &key, &mapped)) {
    // More entries than it had: keys were swapped for others, its size kept.
    if (++visited > size) raise_changed_keys();
    const nb::object held_key = nb::borrow(key);
    const nb::object held_value = nb::borrow(mapped);
    visit(nb::handle(held_key), nb::handle(held_value));
    check_unchanged_dict(value, size);
  }
}

}  // namespace rt_python
