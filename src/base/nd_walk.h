// Row-major walks over the elements of a valid layout (last axis fastest).
#pragma once

#include <cstddef>
#include <span>

#include "base/nd_shape.h"

namespace base {

// Calls run(first, length, stride) for each run of the walk: the elements first,
// first + stride, ..., of `length` elements. Axes are coalesced first, so a contiguous
// layout is one run and the caller's inner loop over a run is simple.
template <class F>
void for_each_run(const NdLayout& layout, F&& run) {
  if (layout.is_empty()) return;
  const NdLayout merged = coalesce_axes(layout);
  if (merged.rank() == 0) {
    run(merged.offset, size_t{1}, ptrdiff_t{1});
    return;
  }
  const size_t inner = merged.rank() - 1;
  NdDims counters(inner, 0);
  ptrdiff_t first = merged.offset;
  for (;;) {
    run(first, merged.shape[inner], merged.strides[inner]);
    size_t axis = inner;
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++counters[axis] < merged.shape[axis]) {
        first += merged.strides[axis];
        break;
      }
      counters[axis] = 0;
      first -= merged.strides[axis] * static_cast<ptrdiff_t>(merged.shape[axis] - 1);
    }
  }
}

// Calls visit(index, offset) for each index tuple in row-major order, with the element
// offset of that index.
template <class F>
void for_each_index(const NdLayout& layout, F&& visit) {
  if (layout.is_empty()) return;
  const size_t rank = layout.rank();
  NdDims index(rank, 0);
  ptrdiff_t offset = layout.offset;
  for (;;) {
    visit(std::span<const size_t>(index), offset);
    size_t axis = rank;
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++index[axis] < layout.shape[axis]) {
        offset += layout.strides[axis];
        break;
      }
      index[axis] = 0;
      offset -= layout.strides[axis] * static_cast<ptrdiff_t>(layout.shape[axis] - 1);
    }
  }
}

}  // namespace base
