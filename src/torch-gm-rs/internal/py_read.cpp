/*
 * Converts Python objects to C++ values and reports a failed read by leaving a Python error set
 * and throwing PythonError; a dict that changes under its walk ends in a Panic instead. New
 * references are put into a PyRef at once, so they are given back when an exception unwinds. The
 * message helpers go the other way: they turn objects and errors into text and consume an error
 * raised while printing. The table of attribute names is the only state kept between calls.
 */
#include "torch-gm-rs/internal/py_read.h"

#include <Python.h>
#include <fmt/format.h>

#include <unordered_map>

#include "base/panic.h"

namespace torch_gm_rs::py {

void throw_set_error() {
  if (PyErr_Occurred() == nullptr) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PythonError{};
}

PyObject* check(PyObject* result) {
  if (result == nullptr) throw_set_error();
  return result;
}

void throw_type_error(std::string_view message) {
  // The length is passed because a string_view need not end in a null. If the message cannot
  // become a str, check throws first and that error is the one left set.
  PyErr_SetObject(
      PyExc_TypeError,
      PyRef::steal(check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())))).get());
  throw PythonError{};
}

void throw_conversion_error(PyObject* value, std::string_view target) {
  throw_type_error(fmt::format("'{}' object cannot be converted to '{}'", _PyType_Name(Py_TYPE(value)), target));
}

void throw_str_as_list(PyObject* value) {
  throw_type_error(fmt::format("'{}' object is a text, which cannot be read as a list", _PyType_Name(Py_TYPE(value))));
}

PyObject* interned(const char* name) {
  // Keyed by the literal's address; the readers name a few dozen attributes.
  static std::unordered_map<const char*, PyObject*> names;
  // The map has no lock of its own and relies on the interpreter lock. It owns the references, so
  // callers get a borrowed one.
  auto [entry, inserted] = names.try_emplace(name, nullptr);
  if (inserted) {
    entry->second = PyUnicode_InternFromString(name);
    if (entry->second == nullptr) {
      // A null entry left behind would be returned as a valid name by the next call, so it is
      // removed and that call tries again.
      names.erase(entry);
      throw_set_error();
    }
  }
  return entry->second;
}

PyRef attribute(PyObject* object, const char* name) {
  return PyRef::steal(check(PyObject_GetAttr(object, interned(name))));
}

PyRef call_method(PyObject* object, const char* name) {
  return PyRef::steal(check(PyObject_CallMethodNoArgs(object, interned(name))));
}

PyRef attribute_or_null(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttr(object, interned(name)));
  // An attribute whose value is None still comes back non-null; null means only that the lookup
  // failed.
  if (!value) PyErr_Clear();
  return value;
}

std::string text(PyObject* value) {
  if (!PyUnicode_Check(value)) throw_conversion_error(value, "PyString");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object, so the text is copied out. Lone surrogates have no UTF-8
  // form and fail here with the error already set.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) throw PythonError{};
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::string attribute_text(PyObject* object, const char* name) { return text(attribute(object, name).get()); }

std::string class_name(PyObject* value) {
  // Asks the object rather than Py_TYPE, so a class that overrides __class__ is reported under the
  // name it presents.
  const PyRef cls = attribute(value, "__class__");
  return attribute_text(cls.get(), "__name__");
}

namespace {

std::string printed_or_placeholder(PyObject* value, PyObject* (*print)(PyObject*)) {
  PyRef printed = PyRef::steal(print(value));
  if (printed && PyUnicode_Check(printed.get())) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(printed.get(), &size)) {
      return std::string(utf8, static_cast<std::size_t>(size));
    }
  }
  // Also clears the error, so the caller can go on building its message.
  PyErr_WriteUnraisable(value);
  return fmt::format("<unprintable {} object>", _PyType_Name(Py_TYPE(value)));
}

}  // namespace

std::string repr_for_message(PyObject* value) { return printed_or_placeholder(value, PyObject_Repr); }
std::string str_for_message(PyObject* value) { return printed_or_placeholder(value, PyObject_Str); }

int64_t to_i64(PyObject* value) {
  const long long result = PyLong_AsLongLong(value);
  // -1 is both a valid number and the failure mark; only a set error tells them apart.
  if (result == -1 && PyErr_Occurred() != nullptr) throw PythonError{};
  return result;
}

uint64_t to_u64(PyObject* value) {
  // PyLong_AsUnsignedLongLong accepts nothing but an int, so other objects go through __index__
  // first.
  const PyRef index = PyLong_Check(value) ? PyRef::borrow(value) : PyRef::steal(check(PyNumber_Index(value)));
  const unsigned long long result = PyLong_AsUnsignedLongLong(index.get());
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) throw PythonError{};
  return result;
}

bool to_bool(PyObject* value) {
  if (PyBool_Check(value)) return value == Py_True;
  // numpy's boolean scalar: class "bool" from numpy 2 on, "bool_" before.
  if (const std::string name = class_name(value); name == "bool" || name == "bool_") {
    const PyRef cls = attribute(value, "__class__");
    if (attribute_text(cls.get(), "__module__") == "numpy") {
      const int truth = PyObject_IsTrue(value);
      if (truth < 0) throw PythonError{};
      return truth != 0;
    }
  }
  throw_conversion_error(value, "PyBool");
}

void require_dict(PyObject* value) {
  if (!PyDict_Check(value)) throw_conversion_error(value, "PyDict");
}

// `dict` must already have passed require_dict. PyDict_Next lends its references, and `visit` may
// run Python code that drops them, hence the held pair.
void for_each_item(PyObject* dict, base::FunctionRef<void(PyObject* key, PyObject* value)> visit) {
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t remaining = size;
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &position, &key, &value) != 0) {
    if (PyDict_Size(dict) != size) base::panic("dictionary changed size during iteration");
    // Catches keys swapped at an unchanged size: with two entries `remaining` goes 2, 1, 0, and a
    // third entry stops the walk.
    if (remaining-- == 0) base::panic("dictionary keys changed during iteration");
    const PyRef held_key = PyRef::borrow(key);
    const PyRef held_value = PyRef::borrow(value);
    visit(held_key.get(), held_value.get());
  }
  // The checks in the loop run only when another entry arrives, so a change made by the last visit
  // is caught here.
  if (PyDict_Size(dict) != size) base::panic("dictionary changed size during iteration");
  if (remaining != 0) base::panic("dictionary keys changed during iteration");
}

void for_each_sequence_item(PyObject* sequence, base::FunctionRef<void(PyObject* item)> visit) {
  // A str passes PySequence_Check, so it has to be refused before that test.
  if (PyUnicode_Check(sequence)) throw_str_as_list(sequence);
  if (PySequence_Check(sequence) == 0) throw_conversion_error(sequence, "Sequence");
  const PyRef iterator = PyRef::steal(check(PyObject_GetIter(sequence)));
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) visit(item.get());
  // PyIter_Next returns null both at the end and on failure.
  if (PyErr_Occurred() != nullptr) throw PythonError{};
}

std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error, which must happen before repr runs Python code. Normalizing may
  // replace the three objects, so they are owned only afterwards. ValueError('x') without a
  // traceback gives "PyErr { type: <class 'ValueError'>, value: ValueError('x'), traceback: None
  // }".
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  const PyRef held_type = PyRef::steal(type);
  const PyRef held_value = PyRef::steal(value);
  const PyRef held_traceback = PyRef::steal(traceback);
  const auto form = [](PyObject* object) { return object == nullptr ? std::string("None") : repr_for_message(object); };
  return fmt::format("PyErr {{ type: {}, value: {}, traceback: {} }}", form(type), form(value), form(traceback));
}

}  // namespace torch_gm_rs::py
