/*
 * Moves a host buffer into the allocation of a Python object whose heap type is made on first use,
 * so the object's reference count decides the buffer's lifetime.
 */
#include "rt-python/buffer_owner.h"

#include <new>
#include <utility>

#include "rt-python/made_once.h"

namespace rt_python {

namespace {

struct BufferOwnerObject {
  PyObject base;
  rt_common::RtBuffer buffer;
};

void owner_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // tp_free runs no C++ destructor, so the buffer is destroyed by hand first.
  reinterpret_cast<BufferOwnerObject*>(self)->buffer.~RtBuffer();
  type->tp_free(self);
  // Drops the reference tp_alloc took on the heap type for this instance.
  Py_DECREF(type);
}

PyType_Slot g_owner_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc)}, {0, nullptr}};
// An object instantiated from Python would reach owner_dealloc with a buffer never constructed.
PyType_Spec g_owner_spec = {"velmora.native_runtime.OutputBuffer", sizeof(BufferOwnerObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_owner_slots};

// Made once, on first use, and kept for the life of the process.
MadeOnce g_owner_made;
PyTypeObject* g_owner_type = nullptr;

PyTypeObject* owner_type() {
  g_owner_made.ensure([] {
    PyObject* made = PyType_FromSpec(&g_owner_spec);
    if (made == nullptr) throw nb::python_error();
    g_owner_type = reinterpret_cast<PyTypeObject*>(made);
  });
  return g_owner_type;
}

}  // namespace

nb::object buffer_owner(rt_common::RtBuffer buffer) {
  PyTypeObject* type = owner_type();
  PyObject* made = type->tp_alloc(type, 0);
  if (made == nullptr) throw nb::python_error();
  // tp_alloc only zeroes the memory, so the buffer is constructed in place.
  new (&reinterpret_cast<BufferOwnerObject*>(made)->buffer) rt_common::RtBuffer(std::move(buffer));
  return nb::steal(made);
}

}  // namespace rt_python
