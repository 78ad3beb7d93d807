#include "rt-python/torch_gm_rs_test_hooks.h"

#include <Python.h>

#include <nanobind/stl/string.h>

#include <memory>
#include <string>

#include "base/panic.h"
#include "rt-python/py_support.h"
#include "rt-python/torch_version_gate.h"
#include "torch-gm-rs/custom_fn.h"
#include "torch-gm-rs/fx/argument_reader.h"
#include "torch-gm-rs/fx/render.h"
#include "torch-gm-rs/fx/sym_expr_reader.h"
#include "torch-gm-rs/fx/tensor_memory_reader.h"
#include "torch-gm-rs/fx/torch_reader.h"
#include "torch-gm-rs/module.h"

namespace rt_python {

namespace {

// Answers a call with (args, kwargs), kwargs None when the call had none; a first argument
// "panic" stops with a Panic and "raise" raises ValueError, each carrying the second argument.
PyObject* echo_call(PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(args, 0))) {
    const char* action = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
    const char* message = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 1));
    if (action == nullptr || message == nullptr) return nullptr;
    if (std::string(action) == "panic") base::panic(message);
    if (std::string(action) == "raise") {
      PyErr_SetString(PyExc_ValueError, message);
      return nullptr;
    }
  }
  return PyTuple_Pack(2, args, kwargs != nullptr ? kwargs : Py_None);
}

// The debug text of what `read` made of the value; its Python error raised.
template <class Read>
std::string read_text(Read&& read, nb::handle value) {
  try {
    return torch_gm_rs::fx::debug_text(read(value.ptr()));
  } catch (const torch_gm_rs::PythonError&) {
    throw nb::python_error();
  }
}

nb::dict tensor_memory(nb::dict parameters) {
  torch_gm_rs::fx::TensorMemoryMap map;
  try {
    map = torch_gm_rs::fx::read_tensor_memory_map(parameters.ptr());
  } catch (const torch_gm_rs::PythonError&) {
    throw nb::python_error();
  }
  nb::dict memory;
  for (const auto& [name, where] : map) memory[nb::str(name.c_str())] = nb::make_tuple(where.data_ptr, where.nbytes);
  return memory;
}

}  // namespace

void add_torch_gm_rs_test_hooks(nb::module_ module) {
  // Kept out of `__all__`: a CustomFn around a native test callable, and the torch version gate.
  nb::setattr(module, "_echo_custom_fn", nb::cpp_function([](const std::string& name) {
                torch_gm_rs::set_panic_exception(fatal_error_class().ptr());
                auto callable = std::make_shared<const torch_gm_rs::NativeCallable>(&echo_call);
                PyObject* object = torch_gm_rs::CustomFn::into_object(torch_gm_rs::CustomFn(name, std::move(callable)));
                if (object == nullptr) throw nb::python_error();
                return nb::steal(object);
              }));
  nb::setattr(module, "_torch_version_at_least_2_2", nb::cpp_function(&torch_version_at_least_2_2));
  // Kept out of `__all__`: the FX readers one at a time, each giving the debug text of its record.
  namespace fx = torch_gm_rs::fx;
  const auto add_reader = [&](const char* name, auto read) {
    nb::setattr(module, name,
                nb::cpp_function([read](nb::handle value) { return read_text(read, value); }, nb::arg("value").none()));
  };
  add_reader("_fx_argument", &fx::read_argument);
  add_reader("_fx_sym_expr", &fx::extract_sym_expr);
  add_reader("_fx_device", &fx::read_device);
  add_reader("_fx_tensor_meta", &fx::read_tensor_meta);
  add_reader("_fx_tensor_metas", &fx::read_tensor_metas);
  nb::setattr(module, "_fx_tensor_memory", nb::cpp_function(&tensor_memory));
}

}  // namespace rt_python
