/*
 * Counts references with the macros that accept null, so an empty PyRef can be borrowed, destroyed
 * and printed, as "Py(0x0)".
 */
#include "torch-gm-rs/py_ref.h"

#include <Python.h>
#include <fmt/format.h>

#include "base/debug_writer.h"

namespace torch_gm_rs {

PyRef PyRef::borrow(PyObject* object) {
  Py_XINCREF(object);
  return PyRef(object);
}

PyRef::~PyRef() { Py_XDECREF(object_); }

bool debug_fmt(base::DebugWriter& writer, const PyRef& ref) {
  return writer.write(fmt::format("Py({:#x})", reinterpret_cast<std::uintptr_t>(ref.get())));
}

}  // namespace torch_gm_rs
