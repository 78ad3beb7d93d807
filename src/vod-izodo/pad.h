// Padding and cropping of an n-dimensional array: every axis grows or shrinks by a signed
// number of cells at each end. Added cells hold the fill value; a negative amount removes
// that many input cells from that end. The result is a new row-major array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "vod-izodo/indexer.h"
#include "vod-izodo/split_signed_padding.h"

namespace vod_izodo {

// The output extents of `padding` over `shape`, or the error naming why the request is
// malformed: a padding whose length differs from the rank, an output extent at zero or
// below, or an axis cropped by more cells than it holds.
base::Result<base::NdDims, base::Report> padded_shape(std::span<const size_t> shape, std::span<const PadPair> padding);

// Output cell o holds input cell o - before wherever max(0, before) <= o < out - max(0, after)
// on every axis, and the fill value elsewhere.
template <class T>
base::Result<base::NdArray<T>, base::Report> pad_array(base::NdView<T> input, std::span<const PadPair> padding,
                                                       const T& fill) {
  const base::NdDims out_shape = VL_TRY(padded_shape(input.shape(), padding));
  base::NdArray<T> output = base::NdArray<T>::filled(out_shape, fill).value();
  const size_t rank = input.rank();
  const SplitPadding split = split_signed_padding(padding);
  // The input cells that survive the crops (`kept` of them from `first` on, per axis), and
  // the output cell where the first of them lands.
  base::NdDims first(rank, 0);
  base::NdDims kept(rank, 0);
  base::NdLayout target = base::row_major_layout(out_shape);
  for (size_t axis = 0; axis < rank; ++axis) {
    const auto [crop_before, crop_after] = split.croppings[axis];
    first[axis] = static_cast<size_t>(crop_before);
    kept[axis] = input.shape()[axis] - first[axis] - static_cast<size_t>(crop_after);
    target.offset += split.paddings[axis].first * target.strides[axis];
  }
  if (rank == 0) {
    output.elements()[0] = input.get({});
    return output;
  }
  if (std::ranges::find(kept, size_t{0}) != kept.end()) return output;
  // Rows of the last axis are contiguous in a row-major copy of the input and in the
  // output: one block copy each.
  const base::NdArray<T> source = base::NdArray<T>::copy_of(input);
  const base::NdStrides in_strides = base::row_major_strides(input.shape());
  ptrdiff_t in_first = 0;
  for (size_t axis = 0; axis < rank; ++axis) in_first += static_cast<ptrdiff_t>(first[axis]) * in_strides[axis];
  const std::span<const size_t> outer(kept.data(), rank - 1);
  Indexer sources(in_first, outer, std::span<const ptrdiff_t>(in_strides.data(), rank - 1));
  Indexer targets(target.offset, outer, std::span<const ptrdiff_t>(target.strides.data(), rank - 1));
  const size_t run = kept[rank - 1];
  while (const std::optional<ptrdiff_t> from = sources.next()) {
    std::copy_n(source.elements().data() + *from, run, output.elements().data() + *targets.next());
  }
  return output;
}

}  // namespace vod_izodo
