// An owned, contiguous, row-major n-dimensional array of dynamic rank.
#pragma once

#include <boost/container/vector.hpp>

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/huge_page_allocator.h"
#include "base/nd_shape.h"
#include "base/nd_view.h"

namespace base {

template <class T>
class NdArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // An empty array of shape [0].
  NdArray() : NdArray(NdDims{0}) {}

  static NdResult<NdArray> filled(SizeList shape, const T& value = T{}) {
    if (auto count = checked_element_count(shape, sizeof(T)); !count) {
      return unexpected(count.error());
    }
    NdArray array(NdDims(shape.begin(), shape.end()));
    std::ranges::fill(array.elements_, value);
    return array;
  }

  // An array whose elements are left unset, for a producer that writes every one of them
  // before anything reads the array (it saves writing large results twice).
  static NdResult<NdArray> for_overwrite(SizeList shape) {
    if (auto count = checked_element_count(shape, sizeof(T)); !count) {
      return unexpected(count.error());
    }
    return NdArray(NdDims(shape.begin(), shape.end()));
  }

  // Takes `elements` in row-major order; their number must equal the element count.
  static NdResult<NdArray> from_elements(SizeList shape, std::span<const T> elements) {
    auto count = checked_element_count(shape, sizeof(T));
    if (!count) return unexpected(count.error());
    if (*count != elements.size()) return unexpected(nd_error::SizeMismatch{*count, elements.size()});
    NdArray array(NdDims(shape.begin(), shape.end()));
    std::ranges::copy(elements, array.elements_.begin());
    return array;
  }

  // A contiguous copy of the elements of `view`.
  static NdArray copy_of(NdView<T> view) {
    NdArray array(NdDims(view.shape().begin(), view.shape().end()));
    view.copy_to(array.elements());
    return array;
  }

  std::span<const size_t> shape() const { return shape_; }
  size_t rank() const { return shape_.size(); }
  size_t size() const { return elements_.size(); }
  std::span<T> elements() { return {elements_.data(), elements_.size()}; }
  std::span<const T> elements() const { return {elements_.data(), elements_.size()}; }

  // Gives up the elements in row-major order without copying them (for a buffer to take
  // over); the array is left empty, of shape [0].
  boost::container::vector<T, HugePageAllocator<T>> into_elements() && {
    shape_ = NdDims{0};
    return std::move(elements_);
  }

  NdView<T> view() const {
    return NdView<T>(reinterpret_cast<const std::byte*>(elements_.data()), row_major_layout(shape_));
  }
  NdViewMut<T> view_mut() {
    return NdViewMut<T>(reinterpret_cast<std::byte*>(elements_.data()), row_major_layout(shape_));
  }

  T get(SizeList index) const { return view().get(index); }
  void set(SizeList index, const T& value) { view_mut().set(index, value); }

  friend bool operator==(const NdArray&, const NdArray&) = default;

 private:
  // The shape's element count must have been checked; every factory writes the elements.
  explicit NdArray(NdDims shape)
      : shape_(std::move(shape)),
        elements_(*checked_element_count(shape_, sizeof(T)), boost::container::default_init) {}

  NdDims shape_;
  boost::container::vector<T, HugePageAllocator<T>> elements_;
};

}  // namespace base
