// Slicing with steps: on every axis the positions from a start up to an end (excluded),
// every step-th one, copied into a new row-major array that shares nothing with the input.
// Element (o0, ..., on-1) of the result is input element (s0 + o0 * t0, ..., sn-1 + on-1 * tn-1)
// for positive steps; a negative step walks the range from its far end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/reflect.h"
#include "vod-izodo/indexer.h"

namespace vod_izodo {

struct AxisSlice {
  int64_t start = 0;
  // Absent: the axis extent. A negative start or end counts from the end of the axis.
  std::optional<int64_t> end;
  int64_t step = 1;
  friend bool operator==(const AxisSlice&, const AxisSlice&) = default;
};
VL_RECORD(AxisSlice, "AxisSlice", start, end, step)

// Four entries, each with an end, positive steps and a unit step on the last axis: the form
// that a row-major four-axis input copies by rows. Starts are not examined.
bool allows_row_copy(std::span<const AxisSlice> slices);

// The positions (first, end, step) that `slice` selects on an axis of `length`. Stops with
// "assertion failed: start <= axis_len", "... end <= axis_len" or "... step != 0", in
// this order; an end below the start gives an empty range.
struct ResolvedSlice {
  size_t start;
  size_t end;
  ptrdiff_t step;
};
ResolvedSlice resolve_slice(const AxisSlice& slice, size_t length);

// True when every entry of a row-copy request lies within its axis as plain positions
// (0 <= start <= extent, 0 <= end <= extent), so that the row copy may read the input by
// its extents; other requests take the general path and its checks.
bool rows_within(std::span<const size_t> shape, std::span<const AxisSlice> slices);

// The output extents of a row-copy request.
base::NdDims row_copy_shape(std::span<const AxisSlice> slices);

// One entry per axis (entries past the rank are never read; a missing one stops with the
// index-out-of-bounds text when its axis is reached).
template <class T>
base::NdArray<T> slice_array(base::NdView<T> input, std::span<const AxisSlice> slices) {
  if (allows_row_copy(slices) && base::is_row_major_contiguous(input.layout()) && rows_within(input.shape(), slices)) {
    const base::NdDims out_shape = row_copy_shape(slices);
    base::NdArray<T> output = base::NdArray<T>::for_overwrite(out_shape).value();
    if (output.size() == 0) return output;
    const base::NdStrides in_strides = base::row_major_strides(input.shape());
    ptrdiff_t first = slices[3].start;
    base::NdStrides steps;
    for (size_t axis = 0; axis < 3; ++axis) {
      first += slices[axis].start * in_strides[axis];
      // An axis visited once never steps: its step may be far larger than the input.
      steps.push_back(out_shape[axis] > 1 ? slices[axis].step * in_strides[axis] : 0);
    }
    const base::NdView<T> flat = input.reshape({input.size()}).value();
    const std::span<T> cells = output.elements();
    const size_t run = out_shape[3];
    // Output runs follow one another: row k of the output starts at k * run.
    Indexer sources(first, std::span<const size_t>(out_shape.data(), 3), steps);
    size_t target = 0;
    while (const std::optional<ptrdiff_t> source = sources.next()) {
      const auto from = static_cast<size_t>(*source);
      flat.slice(0, from, from + run).value().copy_to(cells.subspan(target, run));
      target += run;
    }
    return output;
  }
  base::NdView<T> selected = input;
  for (size_t axis = 0; axis < input.rank(); ++axis) {
    if (axis >= slices.size()) {
      base::panic_index_out_of_bounds(std::to_string(slices.size()), std::to_string(axis));
    }
    const ResolvedSlice range = resolve_slice(slices[axis], input.shape()[axis]);
    selected = selected.slice(axis, range.start, range.end, range.step).value();
  }
  return base::NdArray<T>::copy_of(selected);
}

}  // namespace vod_izodo
