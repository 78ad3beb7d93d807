// The module `native_llm_common`, made by its own initialisation entry of this shared object:
// `get_artifact_deser_data` gives an LLM artifact's JSON text in normal form. Python reaches it
// through `python/native_llm_common.py`, which loads this very file under that name.
#include <Python.h>

#include <string_view>

#include "llm-common/artifact_deser_data.h"

namespace {

PyObject* get_artifact_deser_data(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"artifact_data", nullptr};
  PyObject* artifact_data = nullptr;
  if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:get_artifact_deser_data", const_cast<char**>(keywords),
                                  &artifact_data) == 0) {
    return nullptr;
  }
  if (!PyUnicode_Check(artifact_data)) {
    PyErr_Format(PyExc_TypeError, "argument 'artifact_data': '%s' object cannot be converted to 'PyString'",
                 Py_TYPE(artifact_data)->tp_name);
    return nullptr;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(artifact_data, &size);
  if (text == nullptr) return nullptr;
  const auto normal = llm_common::artifact_deser_data(std::string_view(text, static_cast<std::size_t>(size)));
  if (!normal) {
    const std::string_view message = llm_common::message(normal.error());
    PyObject* shown = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
    if (shown == nullptr) return nullptr;
    PyErr_SetObject(PyExc_ValueError, shown);
    Py_DECREF(shown);
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(normal->data(), static_cast<Py_ssize_t>(normal->size()));
}

PyMethodDef kMethods[] = {
    {"get_artifact_deser_data", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&get_artifact_deser_data)),
     METH_VARARGS | METH_KEYWORDS, "get_artifact_deser_data(artifact_data)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "native_llm_common",
    "High-level Python APIs for velmora NPUs and their ecosystem.",
    // Not -1: the interpreter then calls the entry again for a later import instead of
    // copying the module's dictionary into a new module.
    0,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The module is made once per process, in the main interpreter; later imports (after its
// entry left sys.modules, a reload) get that same object. The module's loader imports
// velmora.native_runtime first, which refuses sub-interpreters; a sub-interpreter that runs
// this entry itself is refused here, since a module made there would be handed on to the main
// interpreter with its functions cleared once the sub-interpreter ends.
PyMODINIT_FUNC PyInit_native_llm_common() {
  static PyObject* made = nullptr;
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "native_llm_common does not support sub-interpreters");
    return nullptr;
  }
  if (made != nullptr) return Py_NewRef(made);
  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;
  PyObject* all = Py_BuildValue("[s]", "get_artifact_deser_data");
  if (all == nullptr || PyModule_AddObject(module, "__all__", all) != 0) {
    Py_XDECREF(all);
    Py_DECREF(module);
    return nullptr;
  }
  made = Py_NewRef(module);
  return module;
}
