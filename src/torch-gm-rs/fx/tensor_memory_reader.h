// Where the tensors of a graph module's `_parameters` or `_buffers` dictionary lie: by name,
// the address of each tensor's first element and the bytes from there to its storage's end,
// read through five method calls per tensor without touching the data. Failures set a Python
// error and throw PythonError; the interpreter lock is held.
#pragma once

#include "torch-gm-rs/fx/records.h"
#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs::fx {

// `dict` is a dict (or subclass).
TensorMemoryMap read_tensor_memory_map(PyObject* dict);

}  // namespace torch_gm_rs::fx
