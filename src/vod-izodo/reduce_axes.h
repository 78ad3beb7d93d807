// Reduction of an array over a set of its axes, as a scatter with reduction: every input
// element, in row-major order, goes to the output element it belongs to. So each output
// element is a strict left fold of its elements in row-major order, the first one copied
// and each later one b turning the accumulated a into reducer(a, b); the initial value
// stays only where no element arrives (a reduced axis of length 0, or all masked out).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// Up to kWidth reduced runs folded side by side, each into its own destination: their chains of
// reducer calls are independent, so they overlap in the processor, and each keeps its own order.
// A run whose destination is already in the batch waits for the batch to be stored.
template <class T, class Reducer>
class SideBySideFolds {
 public:
  static constexpr size_t kWidth = 8;

  SideBySideFolds(size_t run, Reducer& reducer) : run_(run), reducer_(reducer) {}
  SideBySideFolds(const SideBySideFolds&) = delete;
  SideBySideFolds& operator=(const SideBySideFolds&) = delete;

  // `seen`: the destination holds the fold of earlier runs, which this one continues.
  void add(T* out, const T* source, bool seen) {
    if (std::find(outs_.begin(), outs_.begin() + static_cast<ptrdiff_t>(count_), out) !=
        outs_.begin() + static_cast<ptrdiff_t>(count_)) {
      store();
    }
    outs_[count_] = out;
    sources_[count_] = source;
    seen_[count_] = seen;
    if (++count_ == kWidth) store();
  }

  void store() {
    std::array<T, kWidth> acc;
    for (size_t j = 0; j < count_; ++j) acc[j] = seen_[j] ? reducer_(*outs_[j], sources_[j][0]) : sources_[j][0];
    if (count_ == kWidth) {
      // Constant indices, so that the accumulators stay in registers.
      [&]<size_t... J>(std::index_sequence<J...>) {
        for (size_t k = 1; k < run_; ++k) ((acc[J] = reducer_(acc[J], sources_[J][k])), ...);
      }(std::make_index_sequence<kWidth>());
    } else {
      for (size_t j = 0; j < count_; ++j) {
        for (size_t k = 1; k < run_; ++k) acc[j] = reducer_(acc[j], sources_[j][k]);
      }
    }
    for (size_t j = 0; j < count_; ++j) *outs_[j] = acc[j];
    count_ = 0;
  }

 private:
  size_t run_;
  Reducer& reducer_;
  size_t count_ = 0;
  std::array<T*, kWidth> outs_{};
  std::array<const T*, kWidth> sources_{};
  std::array<bool, kWidth> seen_{};
};

// Folds the runs of the innermost group: each run is `run` consecutive source elements whose
// destinations start at the offset the outer walk gives, one after another when the group is
// kept, all the same when it is reduced. Every destination of a run has received exactly
// the same earlier runs, so one written flag per run start tells them all.
template <class T, class Reducer>
void reduce_runs(std::span<const T> source, std::span<T> destination, const ReductionGroups& groups, Reducer& reducer) {
  const size_t outer_rank = groups.sizes.empty() ? 0 : groups.sizes.size() - 1;
  const size_t run = groups.sizes.empty() ? 1 : groups.sizes.back();
  const bool reduced = !groups.sizes.empty() && groups.output_strides.back() == 0;
  std::vector<bool> written(destination.size(), false);
  const T* next = source.data();
  SideBySideFolds<T, Reducer> folds(run, reducer);
  with_indexer(0, std::span(groups.sizes).first(outer_rank), std::span(groups.output_strides).first(outer_rank),
               [&](auto starts) {
                 while (const std::optional<ptrdiff_t> start = starts.next()) {
                   const auto first = static_cast<size_t>(*start);
                   T* out = destination.data() + first;
                   const bool seen = written[first];
                   written[first] = true;
                   if (reduced) {
                     if (run > 0) folds.add(out, next, seen);
                   } else if (seen) {
                     for (size_t k = 0; k < run; ++k) out[k] = reducer(out[k], next[k]);
                   } else {
                     std::copy_n(next, run, out);
                   }
                   next += run;
                 }
               });
  folds.store();
}

// Reduces `input` over `axes`. `mask` is no_mask or a sequence with one flag per input
// element in row-major order (nonzero keeps it; elements past its end take no part).
template <class T, class Reducer, class Mask = NoMask>
base::NdArray<T> reduce_axes(base::NdView<T> input, std::span<const size_t> axes, const T& initial, Reducer&& reducer,
                             const Mask& mask = no_mask, bool keep_dims = false) {
  const ReductionGroups groups = reduction_groups(input.shape(), axes, keep_dims);
  base::NdArray<T> result = base::NdArray<T>::filled(groups.result_shape, initial).value();
  if (input.is_empty()) return result;
  if constexpr (std::is_same_v<Mask, NoMask>) {
    const base::NdArray<T> source = base::NdArray<T>::copy_of(input);
    reduce_runs<T>(source.elements(), result.elements(), groups, reducer);
  } else {
    with_indexer(0, groups.sizes, groups.output_strides, [&](auto positions) {
      ScatterSink sink(result.elements(), positions, reducer);
      auto flag = std::begin(mask);
      input.for_each([&](const T& value) {
        if (flag == std::end(mask)) return;
        sink.feed(value, static_cast<bool>(*flag));
        ++flag;
      });
    });
  }
  return result;
}

}  // namespace vod_izodo
