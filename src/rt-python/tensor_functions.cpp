// The functions of the `tensor` submodule that help prepare a model's inputs: the numpy type
// of a description, a data type or an array, and new arrays of a description's shape and
// element type, random or zero.
#include <fmt/format.h>

#include "rt-python/legacy.h"
#include "rt-python/submodules.h"
#include "rt-python/tensor_desc.h"
#include "rt-python/tensors.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

const TensorDesc& tensor_desc_argument(nb::handle value) {
  const TensorDesc* desc = tensor_desc_value(value);
  if (desc == nullptr) {
    raise(PyExc_TypeError,
          fmt::format("argument 'value': expected TensorDesc, got {}", nb::type_name(value.type()).c_str()));
  }
  return *desc;
}

nb::object numpy_dtype(nb::handle value) {
  if (const TensorDesc* desc = tensor_desc_value(value)) return deprecated_numpy_scalar_type(*desc);
  if (const std::optional<DataType> type = data_type_value(value)) {
    warn_data_type_numpy_dtype();
    return data_type_to_numpy(*type).attr("type");
  }
  // A legacy tensor reports a `DataType` as its dtype: its own scalar type answers instead.
  if (instance_of(value, legacy_objects().tensor)) return nb::getattr(value, "numpy_dtype");
  if (instance_of(value, well_known::numpy::array_types())) return nb::getattr(value, "dtype");
  PyErr_SetNone(PyExc_TypeError);
  throw nb::python_error();
}

}  // namespace

void add_tensor_functions(nb::module_ module) {
  add_function(module, "numpy_dtype", "(value)", nb::cpp_function(&numpy_dtype, nb::arg("value").none()));
  add_function(module, "rand", "(value)",
               nb::cpp_function([](nb::handle value) { return random_array(tensor_desc_argument(value)); },
                                nb::arg("value").none()));
  add_function(module, "zeros", "(value)",
               nb::cpp_function([](nb::handle value) { return zero_array(tensor_desc_argument(value)); },
                                nb::arg("value").none()));
}

}  // namespace rt_python
