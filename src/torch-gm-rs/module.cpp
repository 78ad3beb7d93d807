#include "torch-gm-rs/module.h"

#include <Python.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "base/panic.h"
#include "base/text_file.h"
#include "torch-gm-rs/custom_fn.h"
#include "torch-gm-rs/fx/graph_reader.h"
#include "torch-gm-rs/fx/render.h"
#include "torch-gm-rs/internal/boundary.h"

namespace torch_gm_rs {

namespace {

std::atomic<PyObject*> g_panic_class{nullptr};

// The whole line at file descriptor 1, past Python's own sys.stdout and after what the native
// standard-output stream holds. A descriptor that another program set non-blocking is waited
// on while it is full, so the line is not cut short. A signal that stops the write has its
// Python handler run (Ctrl-C ends a write that a full pipe holds up), and an exception from
// the handler ends the call.
void write_stdout(const std::string& line) {
  std::fflush(stdout);
  bool raised = false;
  base::Result<void, base::IoError> written = base::write_whole(STDOUT_FILENO, line, [&] {
    raised = PyErr_CheckSignals() != 0;
    return !raised;
  });
  if (raised) throw PythonError();
  if (!written) {
    const std::optional<int> error = written.error().raw_os_error();
    base::panic("failed printing to stdout: " + (error ? std::string(std::strerror(*error)) : written.error().message()));
  }
}

// The one parameter `gm`, by position or keyword.
PyObject* match_gm(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* gm = nargs > 0 ? args[0] : nullptr;
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "print_torch_gm() takes 1 positional arguments but %zd were given", nargs);
    return nullptr;
  }
  const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_CompareWithASCIIString(name, "gm") != 0) {
      PyErr_Format(PyExc_TypeError, "print_torch_gm() got an unexpected keyword argument '%U'", name);
      return nullptr;
    }
    if (gm != nullptr) {
      PyErr_SetString(PyExc_TypeError, "print_torch_gm() got multiple values for argument 'gm'");
      return nullptr;
    }
    gm = args[nargs + i];
  }
  if (gm == nullptr) PyErr_SetString(PyExc_TypeError, "print_torch_gm() missing 1 required positional argument: 'gm'");
  return gm;
}

PyObject* print_torch_gm(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* gm = match_gm(args, nargs, kwnames);
  if (gm == nullptr) return nullptr;
  return guarded([&] {
    std::string line = "gm: ";
    {
      const fx::GraphModule module = fx::read_graph_module(gm);
      line += fx::display_text(module);
    }
    line += '\n';
    write_stdout(line);
    Py_RETURN_NONE;
  });
}

PyMethodDef kPrintTorchGm = {
    "print_torch_gm",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&print_torch_gm)),
    METH_FASTCALL | METH_KEYWORDS,
    "print_torch_gm(gm: torch.fx.GraphModule)\n--\n\n",
};

// Single-phase, without state: an import from another interpreter calls the entry again, which
// refuses it.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "torch_gm_rs", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* make_module() {
  PyRef module = PyRef::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  PyRef test = PyRef::steal(PyModule_New("test"));
  if (!test) return nullptr;
  PyObject* custom_fn_class = custom_fn_type();
  if (PyModule_AddObjectRef(test.get(), "CustomFn", custom_fn_class) != 0) return nullptr;
  const PyRef module_name = PyRef::steal(PyModule_GetNameObject(test.get()));
  if (!module_name) return nullptr;
  const PyRef function = PyRef::steal(PyCFunction_NewEx(&kPrintTorchGm, test.get(), module_name.get()));
  if (!function || PyModule_AddObjectRef(test.get(), kPrintTorchGm.ml_name, function.get()) != 0) return nullptr;
  if (PyModule_AddObjectRef(module.get(), PyModule_GetName(test.get()), test.get()) != 0) return nullptr;
  return module.release();
}

}  // namespace

void raise_panic(const char* message) {
  PyObject* cls = g_panic_class.load();
  PyErr_SetString(cls != nullptr ? cls : PyExc_SystemError, message);
}

void set_panic_exception(PyObject* panic_class) {
  PyObject* expected = nullptr;
  if (g_panic_class.compare_exchange_strong(expected, panic_class)) Py_INCREF(panic_class);
}

PyObject* module_init(PyObject* panic_class) {
  // The interpreter that made the module, and the module: made once, kept for the process.
  static int64_t owner = -1;
  static PyObject* module = nullptr;
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (owner != -1 && owner != interpreter) {
    PyErr_SetString(PyExc_ImportError, "torch_gm_rs cannot be imported in more than one interpreter of a process");
    return nullptr;
  }
  if (module == nullptr) {
    set_panic_exception(panic_class);
    module = guarded(make_module);
    if (module == nullptr) return nullptr;
    owner = interpreter;
  }
  Py_INCREF(module);
  return module;
}

}  // namespace torch_gm_rs
