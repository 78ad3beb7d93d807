// The module `torch_gm_rs`: its only attribute is the submodule `test`, which holds
// `print_torch_gm(gm)` and the class `CustomFn`. The shared object's initialisation entry
// `PyInit_torch_gm_rs` calls module_init.
#pragma once

#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs {

// The module, made once per process and returned again (a new reference) to later calls of
// the same interpreter; an ImportError from any other interpreter. `panic_class` is the
// exception that a Panic at the module's entry points becomes.
PyObject* module_init(PyObject* panic_class);

// Sets the panic exception of the module's entry points, for native code that makes CustomFn
// objects before the module is imported.
void set_panic_exception(PyObject* panic_class);

}  // namespace torch_gm_rs
