/*
 * Turns Python values into native ones and raises the errors for values that do not fit. The
 * header's templates build on these functions: field() looks up through attribute(), list_of()
 * asks sequence_length() first, and for_each_entry() checks the dict's size after each visit.
 * Lookups that only serve a message, a yes-or-no answer or a size hint clear the interpreter's
 * error instead of raising it.
 */
#include "rt-python/py_readers.h"

#include <unordered_map>

namespace rt_python {

PyObject* interned_name(const char* name) {
  // Keyed by the pointer, not the text, so `name` must stay valid and unchanged for the whole
  // process, as a literal does.
  static auto* names = new std::unordered_map<const char*, PyObject*>();
  auto [entry, inserted] = names->try_emplace(name, nullptr);
  if (inserted) {
    entry->second = PyUnicode_InternFromString(name);
    if (entry->second == nullptr) {
      // A null entry left behind would be returned as a name by the next call.
      names->erase(entry);
      throw nb::python_error();
    }
  }
  return entry->second;
}

nb::object attribute(nb::handle object, const char* name) {
  PyObject* value = PyObject_GetAttr(object.ptr(), interned_name(name));
  if (value == nullptr) throw nb::python_error();
  return nb::steal(value);
}

std::string qualified_type_name(nb::handle value) {
  PyObject* name = PyType_GetQualName(Py_TYPE(value.ptr()));
  if (name == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  const nb::object held = nb::steal(name);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(text, static_cast<std::size_t>(size));
}

bool is_numpy_bool(nb::handle value) {
  const nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
  PyObject* module = PyObject_GetAttrString(type.ptr(), "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  const nb::object held = nb::steal(module);
  const std::string name = qualified_type_name(value);
  // The `str` check comes first because utf8_text raises for anything else.
  return PyUnicode_Check(module) && utf8_text(held) == "numpy" && (name == "bool" || name == "bool_");
}

void raise_cannot_convert(nb::handle value, std::string_view expected) {
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to '{}'", qualified_type_name(value), expected));
}

std::uint64_t to_unsigned(nb::handle value) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) throw nb::python_error();
  const nb::object held = nb::steal(index);
  const unsigned long long number = PyLong_AsUnsignedLongLong(index);
  // The largest 64-bit value equals the error mark, so only a pending error tells them apart.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) throw nb::python_error();
  return number;
}

std::string to_string(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) raise_cannot_convert(value, "PyString");
  return utf8_text(value);
}

Py_ssize_t sequence_length(nb::handle value) {
  if (PyUnicode_Check(value.ptr())) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (PySequence_Check(value.ptr()) == 0) raise_cannot_convert(value, "Sequence");
  const Py_ssize_t length = PySequence_Size(value.ptr());
  // A failing `__len__` refuses nothing: list_of then reserves no room and iterates anyway.
  if (length < 0) PyErr_Clear();
  return length;
}

void check_unchanged_dict(nb::handle dict, Py_ssize_t size) {
  if (PyDict_Size(dict.ptr()) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
}

void raise_changed_keys() { raise(PyExc_RuntimeError, "dictionary keys changed during iteration"); }

}  // namespace rt_python
