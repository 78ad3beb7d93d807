// torch's dtype, layout, memory-format and device objects, recognised by their class (module
// "torch" and class name) and the text of their repr, and the tensor descriptions that shape
// propagation leaves under the meta key "tensor_meta". Failures set a Python error and throw
// PythonError; the interpreter lock is held.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "torch-gm-rs/fx/records.h"
#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs::fx {

bool is_torch_class(PyObject* value, std::string_view name);
Dtype read_dtype(PyObject* value);
Layout read_layout(PyObject* value);
MemoryFormat read_memory_format(PyObject* value);
Device read_device(PyObject* value);

TensorMeta read_tensor_meta(PyObject* value);
// One TensorMetadata, or a list or tuple of them whose unreadable items are absent entries
// (each logged as a warning).
TensorMetas read_tensor_metas(PyObject* value);

}  // namespace torch_gm_rs::fx
