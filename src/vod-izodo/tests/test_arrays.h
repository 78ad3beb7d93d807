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
