// Padding and cropping of an n-dimensional array: every axis grows or shrinks by a signed
// number of cells at each end. Added cells hold the fill value; a negative amount removes
// that many input cells from that end. The result is a new row-major array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "vod-izodo/indexer.h"

namespace vod_izodo {

// (before, after) of one axis.
using PadPair = std::pair<int64_t, int64_t>;

// The output extents of `padding` over `shape`, or the error naming why the request is
// malformed: a padding whose length differs from the rank, an output extent at zero or
// below, or an axis cropped by more cells than it holds.
base::Result<base::NdDims, base::Report> padded_shape(std::span<const size_t> shape,
                                                      std::span<const PadPair> padding);

// Output cell o holds input cell o - before wherever max(0, before) <= o < out - max(0, after)
// on every axis, and the fill value elsewhere.
template <class T>
base::Result<base::NdArray<T>, base::Report> pad_array(base::NdView<T> input, std::span<const PadPair> padding,
                                                       const T& fill) {
  const base::NdDims out_shape = VL_TRY(padded_shape(input.shape(), padding));
  base::NdArray<T> output = base::NdArray<T>::filled(out_shape, fill).value();
  const size_t rank = input.rank();
  // The input cells that survive the crops (from `first` on), and where they land.
  base::NdView<T> window = input;
  base::NdDims first(rank, 0);
  base::NdLayout target = base::row_major_layout(out_shape);
  for (size_t axis = 0; axis < rank; ++axis) {
    const auto [before, after] = padding[axis];
    first[axis] = before < 0 ? 0 - static_cast<size_t>(before) : 0;
    const size_t crop_after = after < 0 ? 0 - static_cast<size_t>(after) : 0;
    window = window.slice(axis, first[axis], input.shape()[axis] - crop_after).value();
    target.shape[axis] = window.shape()[axis];
    if (before > 0) target.offset += before * target.strides[axis];
  }
  if (window.is_empty()) return output;
  const std::span<T> cells = output.elements();
  if (rank > 0 && base::is_row_major_contiguous(input.layout())) {
    // Runs of the last axis are contiguous on both sides: one block copy each.
    const size_t run = window.shape()[rank - 1];
    const base::NdStrides in_strides = base::row_major_strides(input.shape());
    ptrdiff_t in_first = 0;
    for (size_t axis = 0; axis < rank; ++axis) in_first += static_cast<ptrdiff_t>(first[axis]) * in_strides[axis];
    const base::NdView<T> flat = input.reshape({input.size()}).value();
    const std::span<const size_t> outer(target.shape.data(), rank - 1);
    Indexer sources(in_first, outer, std::span<const ptrdiff_t>(in_strides.data(), rank - 1));
    Indexer targets(target.offset, outer, std::span<const ptrdiff_t>(target.strides.data(), rank - 1));
    while (const std::optional<ptrdiff_t> source = sources.next()) {
      const auto from = static_cast<size_t>(*source);
      flat.slice(0, from, from + run).value().copy_to(cells.subspan(static_cast<size_t>(*targets.next()), run));
    }
    return output;
  }
  with_indexer(target.offset, target.shape, target.strides, [&](auto targets) {
    window.for_each([&](const T& value) { cells[static_cast<size_t>(*targets.next())] = value; });
  });
  return output;
}

}  // namespace vod_izodo
