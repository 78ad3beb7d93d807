// The legacy output classes, written in Python and run once per process: `Tensor` (a numpy
// array subclass that may carry its tensor's name), `TensorArray` (a list that holds such
// tensors) and the decorator `wrap_deprecated_positional_args`. None of them is exported.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "rt-python/tensor_desc.h"

namespace rt_python {

namespace nb = nanobind;

struct LegacyObjects {
  nb::object tensor;
  nb::object tensor_array;
  nb::object wrap_deprecated_positional_args;
};

// The three objects, made by running the legacy source on first use. A failure (numpy missing,
// the source raising) is raised to the caller and leaves nothing stored, so the next use tries
// again. Needs the interpreter lock.
const LegacyObjects& legacy_objects();

// An output array viewed as a legacy `Tensor` (same data), with `_tensor_name` set when the
// output has a name.
nb::object wrap_legacy_output(nb::handle array, const std::optional<std::string>& name);

// A legacy `TensorArray` of the arrays' legacy tensors, the name at each array's position given
// to its tensor; one name per array.
nb::object legacy_tensor_array(nb::handle arrays, const std::vector<std::optional<std::string>>& names);
// The same, named by the descriptions.
nb::object legacy_tensor_array(nb::handle arrays, const TensorDescs& descs);

}  // namespace rt_python
