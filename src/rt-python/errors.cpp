// The `errors` submodule: the runtime's exception classes under the names Python code
// catches them by.
#include <array>

#include "rt-python/submodules.h"

namespace rt_python {

namespace {

struct ErrorClass {
  const char* name;  // in the `errors` submodule
  const char* dotted_name;
  const char* doc;
  bool value_error;  // else a VelmoraRuntimeError
};

constexpr std::array<ErrorClass, 6> kErrorClasses{{
    {"SessionClosed", "runtime.SessionClosed",
     "Session or AsyncSession is already closed. Please create a new session.", false},
    {"SessionTerminated", "runtime.SessionTerminated", "Session or AsyncSession terminated", false},
    {"DeviceBusy", "runtime.DeviceBusy", "NPU device busy", false},
    {"InvalidInput", "runtime.InvalidInput", "Invalid input tensors", false},
    {"QueueWaitTimeout", "runtime.QueueWaitTimeout", "queue waiting timed out", false},
    {"TensorNameNotFound", "runtime.TensorNameNotFound", "Tensor name not found", true},
}};

nb::handle error_class(size_t index) {
  static std::array<PyObject*, kErrorClasses.size()> classes{};
  if (classes[index] == nullptr) {
    const ErrorClass& error = kErrorClasses[index];
    PyObject* base = error.value_error ? PyExc_ValueError : runtime_error_class().ptr();
    classes[index] = make_exception_class(error.dotted_name, error.doc, base);
  }
  return classes[index];
}

}  // namespace

void fill_errors(nb::module_ module) {
  add_attribute(module, "NativeException", runtime_error_class());
  for (size_t i = 0; i < kErrorClasses.size(); ++i) add_attribute(module, kErrorClasses[i].name, error_class(i));
}

}  // namespace rt_python
