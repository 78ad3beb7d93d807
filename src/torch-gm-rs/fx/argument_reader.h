// The classification of an FX node's argument values: the first reading that succeeds decides
// the kind (node tuples, lists of nodes or scalars, scalars, symbolic sizes, node references,
// torch enumerations, None, any other object). Only tuples, lists and ints out of range can
// fail; failures set a Python error and throw PythonError. The interpreter lock is held.
#pragma once

#include <optional>
#include <string>

#include "torch-gm-rs/fx/records.h"
#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs::fx {

Argument read_argument(PyObject* value);

// Nothing for None, the name of an FX node, else TypeError "not an Node".
std::optional<std::string> read_node_ref(PyObject* value);

}  // namespace torch_gm_rs::fx
