// Small arrays for the tests: row-major data 0, 1, 2, ... of a shape, and element lists.
#pragma once

#include <cstddef>
#include <numeric>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_view.h"

namespace vod_izodo::testing {

template <class T>
base::NdArray<T> iota_array(base::SizeList shape, T first = T{0}) {
  base::NdArray<T> array = base::NdArray<T>::filled(shape).value();
  std::iota(array.elements().begin(), array.elements().end(), first);
  return array;
}

template <class T>
base::NdArray<T> array_of(base::SizeList shape, const std::vector<T>& elements) {
  return base::NdArray<T>::from_elements(shape, elements).value();
}

template <class T, bool M>
std::vector<T> elements_of(base::BasicNdView<T, M> view) {
  std::vector<T> out;
  view.for_each([&](T value) { out.push_back(value); });
  return out;
}

template <class T>
std::vector<T> elements_of(const base::NdArray<T>& array) {
  return {array.elements().begin(), array.elements().end()};
}

template <class T, bool M>
std::vector<size_t> shape_of(const base::BasicNdView<T, M>& view) {
  return {view.shape().begin(), view.shape().end()};
}

template <class T>
std::vector<size_t> shape_of(const base::NdArray<T>& array) {
  return {array.shape().begin(), array.shape().end()};
}

}  // namespace vod_izodo::testing

namespace vod_izodo::testing {

// The elements of `array` stored in the axis order `order` (new axis i is old axis
// order[i]) and viewed back in the array's own order: same logical elements, other strides.
template <class T>
struct Restrided {
  Restrided(const base::NdArray<T>& array, std::vector<size_t> order)
      : storage(base::NdArray<T>::copy_of(array.view().permute(order).value())) {
    std::vector<size_t> inverse(order.size());
    for (size_t i = 0; i < order.size(); ++i) inverse[order[i]] = i;
    view = storage.view().permute(inverse).value();
  }
  base::NdArray<T> storage;
  base::NdView<T> view;
};

}  // namespace vod_izodo::testing
