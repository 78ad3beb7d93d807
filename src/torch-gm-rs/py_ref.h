// A counted reference to a Python object, and the exception that carries a Python error out
// of native code. The interpreter's headers stay out of this header: objects are named by
// the interpreter's own struct, declared here.
#pragma once

#include <cstdint>
#include <utility>

struct _object;

namespace base {
class DebugWriter;
}

namespace torch_gm_rs {

using PyObject = ::_object;

// Holding a PyRef keeps its object alive; destroying it gives the reference back, which needs
// the interpreter lock (every record holding one is destroyed under it).
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (or nothing for null).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Takes a reference of its own.
  static PyRef borrow(PyObject* object);

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef();

  PyObject* get() const { return object_; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// "Py(0x7f...)": the object's address only, so rendering never calls into the interpreter.
bool debug_fmt(base::DebugWriter& writer, const PyRef& ref);

// Thrown by native code that found a Python error set (or set one): whoever catches it hands
// the set error to the interpreter or clears it.
struct PythonError {};

}  // namespace torch_gm_rs
