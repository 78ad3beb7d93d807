// In-place changes of a view's axis layout, and the walk over a view's element offsets; no
// element is touched or copied.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "base/report.h"
#include "base/result.h"
#include "vod-izodo/indexer.h"

namespace vod_izodo {

namespace view_layout_detail {

template <class T>
T unwrap_layout(base::NdResult<T> result) {
  if (!result) base::panic_unwrap_err_of(result.error());
  return std::move(*result);
}

}  // namespace view_layout_detail

// Adds an axis of `length` with stride 0 at `position` (0 puts it first, the rank appends
// it): every index along it reads the same elements. Views with negative strides are
// accepted. A position past the rank stops with "insertion index (is p) should be <= len
// (is r)".
template <class T>
void insert_broadcast_axis(base::NdView<T>& view, size_t position, size_t length) {
  const size_t rank = view.rank();
  if (position > rank) {
    base::panic(fmt::format("insertion index (is {}) should be <= len (is {})", position, rank));
  }
  base::NdDims shape{length};
  shape.insert(shape.end(), view.shape().begin(), view.shape().end());
  base::NdDims axes;
  for (size_t axis = 1; axis <= rank; ++axis) {
    if (axis - 1 == position) axes.push_back(0);
    axes.push_back(axis);
  }
  if (position == rank) axes.push_back(0);
  const base::NdView<T> broadcast = view_layout_detail::unwrap_layout(view.broadcast_to(shape));
  view = view_layout_detail::unwrap_layout(broadcast.permute(axes));
}

// Takes axis `axis` out of the view, which keeps the elements at index 0 along it; the first
// element stays where it was. A view with a negative stride, or an axis past the rank, stops
// before anything changes; an axis of length 0, along which there is no index 0, is an error.
template <class T, bool Mutable>
base::Result<void, base::Report> remove_view_axis(base::BasicNdView<T, Mutable>& view, size_t axis) {
  const base::NdLayout& layout = view.layout();
  if (std::ranges::any_of(layout.strides, [](ptrdiff_t stride) { return stride < 0; })) {
    base::panic_unwrap_err("TryFromIntError(())");
  }
  if (axis >= layout.rank()) {
    base::panic(fmt::format("removal index (is {}) should be < len (is {})", axis, layout.rank()));
  }
  if (layout.shape[axis] == 0) {
    return base::unexpected(base::Report(fmt::format("axis {} of length 0 has no element to keep", axis)));
  }
  base::NdLayout kept = layout;
  kept.shape.erase(kept.shape.begin() + static_cast<ptrdiff_t>(axis));
  kept.strides.erase(kept.strides.begin() + static_cast<ptrdiff_t>(axis));
  // The kept elements are some of those the view reached, so its last one bounds them.
  size_t last = static_cast<size_t>(layout.offset);
  for (size_t k = 0; k < kept.rank(); ++k) {
    if (kept.shape[k] > 0) last += (kept.shape[k] - 1) * static_cast<size_t>(kept.strides[k]);
  }
  const std::span<typename base::BasicNdView<T, Mutable>::Byte> bytes(view.data(), (last + 1) * sizeof(T));
  view = view_layout_detail::unwrap_layout(base::BasicNdView<T, Mutable>::over_bytes(bytes, std::move(kept)));
  return {};
}

// The offsets of the view's elements in row-major order, relative to its first element (which
// the pair's second holds), stepped over the view's axes coalesced.
template <class T, bool Mutable>
std::pair<BoxedOffsets, ptrdiff_t> view_offset_iterator(const base::BasicNdView<T, Mutable>& view) {
  const auto [shape, strides] = coalesce_axes(view.shape(), view.strides());
  return {boxed_indexer(shape, strides), view.layout().offset};
}

// Re-lays the view's axes: new axis i is old axis axes[i]. The list must be a permutation
// of the axes; an index past the rank stops with the index-out-of-bounds text.
template <class T, bool Mutable>
void select_axes(base::BasicNdView<T, Mutable>& view, std::span<const size_t> axes) {
  for (const size_t axis : axes) {
    if (axis >= view.rank()) base::panic_index_out_of_bounds(std::to_string(view.rank()), std::to_string(axis));
  }
  view = view_layout_detail::unwrap_layout(view.permute(axes));
}

// A new array with an axis of `count` inserted at `position`, each of its slices equal to
// `array` (count 0 gives an empty array).
template <class T>
base::NdArray<T> repeat_along_new_axis(const base::NdArray<T>& array, size_t position, size_t count) {
  base::NdView<T> view = array.view();
  insert_broadcast_axis(view, position, count);
  return base::NdArray<T>::copy_of(view);
}

}  // namespace vod_izodo
