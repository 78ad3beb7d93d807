// The extension module `velmora.native_runtime`: its version attributes, the classes and
// functions shared by its submodules, and the submodules, registered in a fixed order so that
// `__all__` lists them as they were added.
#include <nanobind/stl/string.h>

#include <string>

#include "base/panic.h"
#include "rt-python/awaitable.h"
#include "rt-python/creation.h"
#include "rt-python/llm_outputs.h"
#include "rt-python/log_write_gate.h"
#include "rt-python/receiver.h"
#include "rt-python/runner.h"
#include "rt-python/runtime.h"
#include "rt-python/session.h"
#include "rt-python/standard_descriptors.h"
#include "rt-python/submitter.h"
#include "rt-python/submodules.h"
#include "rt-python/tensor_desc.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

constexpr const char* kVersion = "2025.2.0";
constexpr const char* kGitShortHash = "f6be11cbc";
constexpr const char* kBuildTimestamp = "2025-04-22T07:55:05Z";
constexpr const char* kIrVersion = "0.11.0-dev";
constexpr const char* kIrGitShortHash = "c5be5877b";
constexpr const char* kIrBuildTimestamp = "2025-04-22T07:52:49Z";

std::string full_version() {
  return std::string("Velmora Runtime ") + kVersion + " (rev: " + kGitShortHash + ", built_at: " + kBuildTimestamp +
         ")";
}

void add_string(nb::module_ module, const char* name, const std::string& text) {
  add_attribute(module, name, nb::str(text.c_str()));
}

nb::object subscript(nb::handle generic, nb::handle arguments) {
  PyObject* result = PyObject_GetItem(generic.ptr(), arguments.ptr());
  if (result == nullptr) throw nb::python_error();
  return nb::steal(result);
}

// The aliases are made once per process and shared by every module that adds them.
struct TypeAliases {
  nb::object model_source;
  nb::object tensor;
  nb::object tensor_array;
};

const TypeAliases& type_aliases() {
  static const TypeAliases* aliases = [] {
    namespace wk = well_known;
    nb::object union_ = wk::typing::Union();
    nb::object path =
        subscript(union_, nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), wk::os::PathLike()));
    nb::object bytes = subscript(
        union_, nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(&PyBytes_Type)), wk::typing::SupportsBytes()));
    nb::object tensor = subscript(union_, nb::make_tuple(wk::numpy::ndarray(), wk::numpy::generic()));
    nb::object tensor_array = subscript(nb::handle(reinterpret_cast<PyObject*>(&PyList_Type)), tensor);
    return new TypeAliases{subscript(union_, nb::make_tuple(path, bytes)), tensor, tensor_array};
  }();
  return *aliases;
}

[[noreturn]] void not_yet_implemented() { base::panic("not yet implemented"); }

}  // namespace

void register_core_types(nb::module_ module) {
  add_attribute(module, "VelmoraRuntimeError", runtime_error_class());
  add_attribute(module, "VelmoraRuntimeWarning", runtime_warning_class());
  const TypeAliases& aliases = type_aliases();
  add_attribute(module, "ModelSource", aliases.model_source);
  add_attribute(module, "Tensor", aliases.tensor);
  add_attribute(module, "TensorArray", aliases.tensor_array);
  add_attribute(module, "Axis", axis_class());
  add_attribute(module, "DataType", data_type_class());
  add_attribute(module, "TensorDesc", tensor_desc_class());
  add_attribute(module, "Model", model_class());
}

void fill_tensor(nb::module_ module) {
  add_attribute(module, "Axis", axis_class());
  add_attribute(module, "DataType", data_type_class());
  add_attribute(module, "TensorDesc", tensor_desc_class());
  const TypeAliases& aliases = type_aliases();
  add_attribute(module, "Tensor", aliases.tensor);
  add_attribute(module, "TensorArray", aliases.tensor_array);
  add_tensor_functions(module);
}

void fill_sync(nb::module_ module) {
  register_core_types(module);
  bind_sync_runtime(module);
  bind_sync_runner(module);
  bind_sync_submitter(module);
  bind_sync_receiver(module);
  add_create_functions(module, false);
}

void fill_envs(nb::module_ module) {
  for (const char* name : {"current_npu_device", "is_compile_log_enabled", "log_dir"}) {
    add_function(module, name, "()", nb::cpp_function([] { not_yet_implemented(); }));
  }
}

}  // namespace rt_python

namespace {

namespace nb = nanobind;

void fill_module(nb::module_ module) {
  using namespace rt_python;
  // Class objects, their methods and the exception classes live as long as the process.
  nb::set_leak_warnings(false);
  register_panic_translator();
  add_string(module, "__version__", kVersion);
  add_string(module, "__git_short_hash__", kGitShortHash);
  add_string(module, "__build_timestamp__", kBuildTimestamp);
  add_string(module, "__full_version__", full_version());
  add_string(module, "__ir_version__", kIrVersion);
  add_string(module, "__ir_git_short_hash__", kIrGitShortHash);
  add_string(module, "__ir_build_timestamp__", kIrBuildTimestamp);
  add_function(module, "full_version", "()", nb::cpp_function(&full_version));
  register_core_types(module);
  init_awaitables(module);
  bind_async_runtime(module);
  bind_async_runner(module);
  bind_async_submitter(module);
  bind_async_receiver(module);
  add_create_functions(module, true);
  const auto nothing = [](nb::module_) {};
  add_submodule(module, "sync", fill_sync);
  add_submodule(module, "bench", fill_bench);
  add_submodule(module, "compiler", nothing);
  add_submodule(module, "consts", nothing);
  add_submodule(module, "envs", fill_envs);
  add_submodule(module, "errors", fill_errors);
  add_submodule(module, "model", [](nb::module_ submodule) { add_attribute(submodule, "Model", model_class()); });
  add_submodule(module, "session", fill_session);
  add_submodule(module, "tensor", fill_tensor);
  add_submodule(module, "llm", fill_llm);
  add_submodule(module, "profiler", fill_profiler);
  add_submodule(module, "telemetry", fill_telemetry);
  add_submodule(module, "torch", fill_torch);
  add_submodule(module, "_test_support", fill_test_support);
}

// No per-module state: the interpreter calls the entry again on every fresh import, which
// hands back the module made first.
PyModuleDef g_module_definition = {
    PyModuleDef_HEAD_INIT,
    "native_runtime",
    "Provides high-level Python APIs to access Velmora AI's NPUs and its ecosystem.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A fresh import after the module's entries left sys.modules (a tool that drops "velmora*" to
// import anew) is handed the module made first, whose fillers do not run again: its submodules,
// the modules among the names of its `__all__`, go back into sys.modules, where
// `import velmora.native_runtime.sync` looks for them, unless something else stands there now.
void reenter_submodules(nb::handle module) {
  nb::object modules = nb::borrow(PySys_GetObject("modules"));
  if (!modules.is_valid()) return;
  for (nb::handle name : module.attr("__all__")) {
    nb::object value = nb::getattr(module, name, nb::none());
    if (!PyModule_Check(value.ptr())) continue;
    modules.attr("setdefault")(nb::str(rt_python::qualified_module_name(nb::cast<std::string>(name)).c_str()), value);
  }
}

}  // namespace

// The module is made once per process, in the main interpreter; later imports (after its
// entry left sys.modules, a reload) get that same object. A sub-interpreter is refused even
// when it imports first: the runtime's threads take the interpreter lock through the main
// interpreter's thread states, so there the first call that hands them a Python object (a
// run's input array) would wait for ever for the lock its own thread holds.
extern "C" NB_EXPORT PyObject* PyInit_native_runtime() {
  static PyObject* made = nullptr;
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "velmora.native_runtime does not support sub-interpreters");
    return nullptr;
  }
  if (made != nullptr) {
    try {
      reenter_submodules(made);
    } catch (nb::python_error& error) {
      error.restore();
      return nullptr;
    }
    return Py_NewRef(made);
  }
  rt_python::hold_closed_standard_descriptors();
  rt_python::install_log_write_gate();
  nb::detail::init(NB_DOMAIN_STR);
  PyObject* module = PyModule_Create(&g_module_definition);
  if (module == nullptr) return nullptr;
  try {
    fill_module(nb::borrow<nb::module_>(module));
  } catch (nb::python_error& error) {
    Py_DECREF(module);
    error.restore();
    return nullptr;
  } catch (const base::Panic& panic) {
    // A broken invariant is the fatal-error exception here as in every call from Python.
    Py_DECREF(module);
    PyErr_SetString(rt_python::fatal_error_class().ptr(), panic.what());
    return nullptr;
  } catch (const std::exception& error) {
    Py_DECREF(module);
    PyErr_SetString(PyExc_ImportError, error.what());
    return nullptr;
  }
  made = Py_NewRef(module);
  return module;
}
