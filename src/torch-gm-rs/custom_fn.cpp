/*
 * Puts a CustomFn value inside an instance of a Python heap type and answers Python's calls and
 * name lookups from it. into_object allocates the instance and constructs the C++ members in
 * place. The call and name slots check the class, hold a borrow while they use the value, and do
 * their work inside guarded. The dealloc slot destroys the members before it frees the memory.
 */
#include "torch-gm-rs/custom_fn.h"

#include <Python.h>

#include <atomic>
#include <new>

#include "base/debug_writer.h"
#include "base/panic.h"
#include "torch-gm-rs/internal/boundary.h"

namespace torch_gm_rs {

namespace {

constexpr const char* kClassName = "CustomFn";

// The instance layout: the value and the count of calls sharing it (no call borrows it
// mutably, so a borrow never fails).
struct CustomFnObject {
  PyObject_HEAD std::atomic<int64_t> shared_borrows;
  CustomFn value;
};

// Keeps the object alive while native code uses its value, as the callable may run Python code
// that drops other references to it. The count rises after the reference is taken and falls before
// it is given back, since giving it back may free the object that holds the counter.
class SharedBorrow {
 public:
  explicit SharedBorrow(CustomFnObject* object) : object_(object) {
    Py_INCREF(reinterpret_cast<PyObject*>(object_));
    object_->shared_borrows.fetch_add(1);
  }
  ~SharedBorrow() {
    object_->shared_borrows.fetch_sub(1);
    Py_DECREF(reinterpret_cast<PyObject*>(object_));
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  const CustomFn& value() const { return object_->value; }

 private:
  CustomFnObject* object_;
};

CustomFnObject* as_custom_fn(PyObject* self) {
  if (PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(custom_fn_type())) == 0) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", _PyType_Name(Py_TYPE(self)), kClassName);
    throw PythonError{};
  }
  return reinterpret_cast<CustomFnObject*>(self);
}

[[noreturn]] void throw_argument_error(const char* name, PyObject* value, const char* expected) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               _PyType_Name(Py_TYPE(value)), expected);
  throw PythonError{};
}

PyObject* custom_fn_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const SharedBorrow borrow(as_custom_fn(self));
    if (!PyTuple_Check(args)) throw_argument_error("args", args, "PyTuple");
    // An explicit None and an absent dictionary both reach the callable as null.
    if (kwargs == Py_None) kwargs = nullptr;
    if (kwargs != nullptr && !PyDict_Check(kwargs)) throw_argument_error("kwargs", kwargs, "PyDict");
    PyObject* result = borrow.value().callable()(args, kwargs);
    if (result == nullptr) throw PythonError{};
    return result;
  });
}

PyObject* custom_fn_name(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const SharedBorrow borrow(as_custom_fn(self));
    const std::string& name = borrow.value().name();
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (text == nullptr) throw PythonError{};
    return text;
  });
}

// Without this slot the type would inherit object's constructor, and Python could make an instance
// whose value was never constructed.
PyObject* custom_fn_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", kClassName);
  return nullptr;
}

void custom_fn_dealloc(PyObject* self) {
  try {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<CustomFnObject*>(self)->~CustomFnObject();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    // An instance of a heap type owns a reference to its type, taken by tp_alloc. It is given back
    // last, because the type is still needed above to find the free slot.
    Py_DECREF(reinterpret_cast<PyObject*>(type));
  } catch (...) {
    Py_FatalError("uncaught panic at ffi boundary");
  }
}

PyGetSetDef kGetSet[] = {
    {"__name__", custom_fn_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(&custom_fn_call)},
    {Py_tp_new, reinterpret_cast<void*>(&custom_fn_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&custom_fn_dealloc)},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};

// The class declares no module of its own: it shows "builtins", as built-in classes do.
PyType_Spec kSpec = {
    "builtins.CustomFn",
    static_cast<int>(sizeof(CustomFnObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    kSlots,
};

}  // namespace

PyObject* custom_fn_type() {
  static PyObject* type = [] {
    PyObject* made = PyType_FromSpec(&kSpec);
    if (made == nullptr) {
      PyErr_Clear();
      base::panic(std::string("failed to create type object for ") + kClassName);
    }
    return made;
  }();
  return type;
}

PyObject* CustomFn::into_object(CustomFn value) {
  auto* type = reinterpret_cast<PyTypeObject*>(custom_fn_type());
  // Allocating directly bypasses custom_fn_new, which refuses each call. The memory comes back
  // zeroed with just the object header set up, so both members need placement new before they may
  // be used or destroyed.
  PyObject* object = PyBaseObject_Type.tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* custom = reinterpret_cast<CustomFnObject*>(object);
  new (&custom->shared_borrows) std::atomic<int64_t>(0);
  new (&custom->value) CustomFn(std::move(value));
  return object;
}

bool debug_fmt(base::DebugWriter& writer, const CustomFn& fn) {
  return writer.write("CustomFn(") && writer.write(fn.name()) && writer.write(")");
}

}  // namespace torch_gm_rs
