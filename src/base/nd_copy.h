// Element-wise assignment between n-dimensional views: every element of the destination
// receives the source element with the same index, whatever the memory order of either side.
// Elements move as bytes, bit for bit; nothing is converted.
//
// Contiguous runs move as block copies. When the two sides are fastest along different axes
// (a transposition), the copy goes tile by tile over those two axes, so that both sides are
// read and written a cache line at a time.
#pragma once

#include <algorithm>
#include <cstddef>

#include "base/nd_shape.h"
#include "base/nd_view.h"

namespace base {

// Copies the elements of a layout over `from` into the same indices of a layout over `to`.
// Both layouts have the same shape and are valid for their memory, which must not overlap;
// elements are `element_size` bytes (1, 2, 4 or 8; other sizes are a Panic).
void copy_layout_elements(std::byte* to, const NdLayout& to_layout, const std::byte* from, const NdLayout& from_layout,
                          size_t element_size);

// Shape check of `assign`: a Panic naming both shapes unless `from` broadcasts to `to`.
NdLayout broadcast_for_assign(const NdLayout& from, const NdLayout& to, size_t element_size);

// to[i] = from[i] for every index i of `to`. A source of another shape is broadcast to the
// destination's (trailing axes aligned; axes of length 1 and missing leading axes repeat, so
// a source of rank 0 fills the destination); a source that does not broadcast is a Panic
// naming both shapes. The views must not overlap.
template <class T>
void assign(const NdViewMut<T>& to, const NdView<T>& from) {
  if (std::ranges::equal(to.shape(), from.shape())) {
    copy_layout_elements(to.data(), to.layout(), from.data(), from.layout(), sizeof(T));
  } else {
    copy_layout_elements(to.data(), to.layout(), from.data(),
                         broadcast_for_assign(from.layout(), to.layout(), sizeof(T)), sizeof(T));
  }
}

}  // namespace base
