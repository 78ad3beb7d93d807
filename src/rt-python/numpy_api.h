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

// Whether `value` is a numpy.ndarray or of a class derived from it, by its type alone: an
// object that only claims the class (through `__class__` or a metaclass's instance test) is
// none. Raises the error of importing numpy.
bool is_numpy_array(nb::handle value);

// The dtype of `array`, an instance of numpy.ndarray or of a class derived from it (borrowed).
nb::handle array_dtype(nb::handle array);

// numpy's own lengths and byte strides of such an array, borrowed from it.
struct ArrayAxes {
  std::span<const Py_ssize_t> shape;
  std::span<const Py_ssize_t> strides;
};
ArrayAxes array_axes(nb::handle array);

// The view of `array` that numpy's buffer protocol gives, filled from the array itself without
// numpy building the format text, when `array` is exactly a numpy.ndarray (a derived class may
// export its own view) and its dtype is the shared object `native`, so that the format would be
// the native element's. False, `view` untouched, otherwise. The view holds a reference to the
// array and no format; it was not exported: Py_DECREF(view.obj) ends it, not PyBuffer_Release.
// Its strides are the array's own: numpy's export may show others for axes of length 1.
bool plain_array_view(nb::handle array, nb::handle native, Py_buffer& view);

}  // namespace rt_python
