// Reduction of an array over a set of its axes, as a scatter with reduction: every input
// element, in row-major order, goes to the output element it belongs to. So each output
// element is a strict left fold of its elements in row-major order, the first one copied
// and each later one b turning the accumulated a into reducer(a, b); the initial value
// stays only where no element arrives (a reduced axis of length 0, or all masked out).
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "vod-izodo/indexer.h"
#include "vod-izodo/scatter.h"

namespace vod_izodo {

struct NoMask {};
inline constexpr NoMask no_mask{};

// The index space of a reduction: maximal runs of consecutive axes that are all reduced or
// all kept, each with its size and its stride into the row-major output (0 when reduced).
struct ReductionGroups {
  base::NdDims sizes;
  base::NdStrides output_strides;
  // The result's shape: kept axes, and reduced ones as 1 when dimensions are kept.
  base::NdDims result_shape;
};

// Only membership in `axes` matters: order, repeats and axes past the rank have no effect.
ReductionGroups reduction_groups(std::span<const size_t> shape, std::span<const size_t> axes, bool keep_dims);

// Reduces `input` over `axes`. `mask` is no_mask or a sequence with one flag per input
// element in row-major order (nonzero keeps it; elements past its end take no part).
template <class T, class Reducer, class Mask = NoMask>
base::NdArray<T> reduce_axes(base::NdView<T> input, std::span<const size_t> axes, const T& initial,
                             Reducer&& reducer, const Mask& mask = no_mask, bool keep_dims = false) {
  const ReductionGroups groups = reduction_groups(input.shape(), axes, keep_dims);
  base::NdArray<T> result = base::NdArray<T>::filled(groups.result_shape, initial).value();
  with_indexer(0, groups.sizes, groups.output_strides, [&](auto positions) {
    ScatterSink sink(result.elements(), positions, reducer);
    if constexpr (std::is_same_v<Mask, NoMask>) {
      input.for_each([&](const T& value) { sink.feed(value, true); });
    } else {
      auto flag = std::begin(mask);
      input.for_each([&](const T& value) {
        if (flag == std::end(mask)) return;
        sink.feed(value, static_cast<bool>(*flag));
        ++flag;
      });
    }
  });
  return result;
}

}  // namespace vod_izodo
