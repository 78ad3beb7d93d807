// The `errors` submodule: the runtime's exception classes under the names Python code
// catches them by.
#include "rt-python/errors.h"

#include <array>
#include <string_view>

#include "base/panic.h"
#include "rt-common/errors.h"
#include "rt-python/submodules.h"

namespace rt_python {

namespace {

struct ErrorClass {
  const char* name;  // in the `errors` submodule
  const char* dotted_name;
  const char* doc;
  bool value_error;  // else a VelmoraRuntimeError
};

// In LegacyError's order.
constexpr std::array<ErrorClass, 6> kErrorClasses{{
    {"SessionClosed", "runtime.SessionClosed",
     "Session or AsyncSession is already closed. Please create a new session.", false},
    {"SessionTerminated", "runtime.SessionTerminated", "Session or AsyncSession terminated", false},
    {"DeviceBusy", "runtime.DeviceBusy", "NPU device busy", false},
    {"InvalidInput", "runtime.InvalidInput", "Invalid input tensors", false},
    {"QueueWaitTimeout", "runtime.QueueWaitTimeout", "queue waiting timed out", false},
    {"TensorNameNotFound", "runtime.TensorNameNotFound", "Tensor name not found", true},
}};

// Makes the class on first request and then returns the same object, so an except clause on the
// module's attribute matches what map_legacy_exception builds. The index is not checked, and the
// static array relies on the caller holding the interpreter lock.
nb::handle error_class(size_t index) {
  static std::array<PyObject*, kErrorClasses.size()> classes{};
  if (classes[index] == nullptr) {
    const ErrorClass& error = kErrorClasses[index];
    PyObject* base = error.value_error ? PyExc_ValueError : runtime_error_class().ptr();
    classes[index] = make_exception_class(error.dotted_name, error.doc, base);
  }
  return classes[index];
}

// The exception's one argument when that is a text; nothing for other arguments.
nb::object single_text(nb::handle error) {
  PyObject* args = PyObject_GetAttrString(error.ptr(), "args");
  if (args == nullptr) {
    PyErr_Clear();
    base::panic("BaseException.args failed");
  }
  nb::object held = nb::steal(args);
  if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) != 1 || !PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
    return nb::object();
  }
  // The item belongs to the tuple, so it gets its own reference before held drops the tuple.
  return nb::borrow(PyTuple_GET_ITEM(args, 0));
}

bool equals(nb::handle text, std::string_view expected) {
  const nb::str other(expected.data(), expected.size());
  const int order = PyUnicode_Compare(text.ptr(), other.ptr());
  // PyUnicode_Compare returns -1 both for "less" and for failure; only the pending exception tells
  // them apart.
  if (order == -1 && PyErr_Occurred() != nullptr) throw nb::python_error();
  return order == 0;
}

// The text after `prefix` (compared exactly) when the text begins with it.
nb::object after_prefix(nb::handle text, std::string_view prefix) {
  const nb::str head(prefix.data(), prefix.size());
  const Py_ssize_t matched = PyUnicode_Tailmatch(text.ptr(), head.ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (matched < 0) throw nb::python_error();
  if (matched == 0) return nb::object();
  // Substring counts code points but prefix.size() counts bytes, so prefixes must be ASCII. A text
  // equal to the prefix gives an empty but valid string, which still counts as a match.
  PyObject* rest = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(prefix.size()), PY_SSIZE_T_MAX);
  if (rest == nullptr) throw nb::python_error();
  return nb::steal(rest);
}

}  // namespace

// The enumerator is the table index, from SessionClosed at 0 to TensorNameNotFound at 5, so the
// enum and the table must change together.
nb::handle legacy_error_class(LegacyError error) { return error_class(static_cast<size_t>(error)); }

// Returns the exception to raise and raises none itself on a match. A replacement is a new
// instance built from the text alone; the original's traceback is not carried over here.
nb::object map_legacy_exception(nb::object error) {
  if (nb::isinstance(error, runtime_error_class())) {
    if (nb::object text = single_text(error); text.is_valid()) {
      if (equals(text, rt_common::kSessionTerminatedText) || equals(text, rt_common::kRuntimeTerminatedText)) {
        return legacy_error_class(LegacyError::SessionTerminated)(text);
      }
      // The prefixes are peeled off in turn, so the text must start with both. With only the
      // first, the error falls through.
      if (nb::object runtime = after_prefix(text, rt_common::kRuntimeErrorPrefix); runtime.is_valid()) {
        if (nb::object cause = after_prefix(runtime, rt_common::kDeviceBusyPrefix); cause.is_valid()) {
          return legacy_error_class(LegacyError::DeviceBusy)(cause);
        }
      }
    }
  }
  if (nb::isinstance(error, PyExc_ValueError)) {
    if (nb::object text = single_text(error); text.is_valid()) {
      // For example, ValueError("tensor name not found: x") becomes TensorNameNotFound("x").
      if (nb::object rest = after_prefix(text, "tensor name not found: "); rest.is_valid()) {
        return legacy_error_class(LegacyError::TensorNameNotFound)(rest);
      }
    }
  }
  return error;
}

// NativeException is the base class itself, so catching it also catches the five table classes not
// marked value_error.
void fill_errors(nb::module_ module) {
  add_attribute(module, "NativeException", runtime_error_class());
  for (size_t i = 0; i < kErrorClasses.size(); ++i) add_attribute(module, kErrorClasses[i].name, error_class(i));
}

}  // namespace rt_python
