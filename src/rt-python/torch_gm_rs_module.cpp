// The module `torch_gm_rs` (src/torch-gm-rs/module.h), made by its own initialisation entry of
// this shared object; `python/torch_gm_rs.py` loads this very file under that name. A panic at
// its entry points raises the module's fatal error.
#include <Python.h>

#include "rt-python/py_support.h"
#include "torch-gm-rs/module.h"

PyMODINIT_FUNC PyInit_torch_gm_rs() { return torch_gm_rs::module_init(rt_python::fatal_error_class().ptr()); }
