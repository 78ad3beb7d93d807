// numpy's C interface, reached through numpy's own table of API functions (taken from numpy on
// first use, under the interpreter lock): arrays over memory that another object owns.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>

namespace rt_python {

namespace nb = nanobind;

// A writable numpy array of numpy's type number `type_number` over `data`, with the lengths
// `shape` and the element strides `element_strides` (row-major when null), that keeps `owner`
// as its base (the owner frees the memory). Raises the error of importing numpy.
nb::object numpy_array_over(int type_number, void* data, std::span<const uint64_t> shape,
                            const int64_t* element_strides, nb::object owner);

// The dtype of `array`, an instance of numpy.ndarray or of a class derived from it (borrowed).
nb::handle array_dtype(nb::handle array);

// numpy's own lengths and byte strides of such an array, borrowed from it.
struct ArrayAxes {
  std::span<const Py_ssize_t> shape;
  std::span<const Py_ssize_t> strides;
};
ArrayAxes array_axes(nb::handle array);

}  // namespace rt_python
