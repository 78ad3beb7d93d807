/*
 * Wraps memory owned by another object in numpy arrays, and reads an array's dtype, axes and
 * buffer fields straight from its own struct. The functions that need numpy's function table
 * import it first through require_numpy_api. array_dtype and array_axes only read fields of an
 * array the caller already has, so they skip that step.
 */
#include "rt-python/numpy_api.h"

// Both macros have to stand before the numpy header, which reads them as it is included.
#define PY_ARRAY_UNIQUE_SYMBOL velmora_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <fmt/format.h>

#include <array>
#include <type_traits>

#include "base/panic.h"

namespace rt_python {

namespace {

void require_numpy_api() {
  // Set only after a successful import, so a failed one is tried again on the next call.
  static bool imported = false;
  if (imported) return;
  if (_import_array() < 0) throw nb::python_error();
  imported = true;
}

}  // namespace

nb::object numpy_array_over(int type_number, void* data, std::span<const uint64_t> shape,
                            const int64_t* element_strides, nb::object owner) {
  require_numpy_api();
  // Has to come before the loop below, which writes one entry per axis into arrays of NPY_MAXDIMS
  // entries.
  if (shape.size() > NPY_MAXDIMS)
    base::panic(fmt::format("{} axes are more than numpy's {}", shape.size(), NPY_MAXDIMS));
  PyArray_Descr* descr = PyArray_DescrFromType(type_number);
  if (descr == nullptr) throw nb::python_error();
  // Read now because the array creation below takes over the reference to the descriptor.
  const auto item_size = static_cast<npy_intp>(PyDataType_ELSIZE(descr));
  // Only the array's own axes are written and read: the rest of the 64 stays untouched.
  std::array<npy_intp, NPY_MAXDIMS> dims;
  std::array<npy_intp, NPY_MAXDIMS> strides;
  for (size_t i = 0; i < shape.size(); ++i) {
    dims[i] = static_cast<npy_intp>(shape[i]);
    // numpy counts strides in bytes: an element stride of 3 over 4-byte items becomes 12.
    if (element_strides != nullptr) strides[i] = static_cast<npy_intp>(element_strides[i]) * item_size;
  }
  // Takes the descriptor's reference.
  PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(shape.size()), dims.data(),
                                         element_strides == nullptr ? nullptr : strides.data(), data,
                                         NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED, nullptr);
  if (array == nullptr) throw nb::python_error();
  // Owned from here on, so a failure to set the base also frees the array.
  nb::object made = nb::steal(array);
  // Takes the owner's reference.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release().ptr()) < 0) {
    throw nb::python_error();
  }
  return made;
}

bool is_numpy_array(nb::handle value) {
  require_numpy_api();
  return PyArray_Check(value.ptr());
}

nb::handle array_dtype(nb::handle array) {
  return reinterpret_cast<PyObject*>(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array.ptr())));
}

ArrayAxes array_axes(nb::handle array) {
  // Lets numpy's own length and stride arrays be viewed as Py_ssize_t without a copy.
  static_assert(std::is_same_v<npy_intp, Py_ssize_t>);
  auto* numpy_array = reinterpret_cast<PyArrayObject*>(array.ptr());
  const auto axes = static_cast<size_t>(PyArray_NDIM(numpy_array));
  return ArrayAxes{{PyArray_DIMS(numpy_array), axes}, {PyArray_STRIDES(numpy_array), axes}};
}

bool plain_array_view(nb::handle array, nb::handle native, Py_buffer& view) {
  require_numpy_api();
  if (Py_TYPE(array.ptr()) != &PyArray_Type || !array_dtype(array).is(native)) return false;
  auto* numpy_array = reinterpret_cast<PyArrayObject*>(array.ptr());
  view = Py_buffer{};
  view.buf = PyArray_DATA(numpy_array);
  // This reference also keeps the data, shape and strides pointers of the view valid, since they
  // belong to the array.
  view.obj = nb::handle(array).inc_ref().ptr();
  view.len = PyArray_NBYTES(numpy_array);
  view.itemsize = PyArray_ITEMSIZE(numpy_array);
  view.readonly = PyArray_ISWRITEABLE(numpy_array) ? 0 : 1;
  view.ndim = PyArray_NDIM(numpy_array);
  view.shape = PyArray_DIMS(numpy_array);
  view.strides = PyArray_STRIDES(numpy_array);
  return true;
}

}  // namespace rt_python
