// Evaluation of an einsum. Both operands are brought to one label order (output labels,
// then contracted labels in contraction order); every output position is then computed on
// its own, from the operands' elements at that position and every position of the
// contracted labels, walked in row-major order (the last contracted label fastest).
//
// Two kinds of contraction compute an output position:
//   a fold (FoldContraction): acc = init, then acc = combine(acc, product(a, b)) for every
//     contracted position in order, in the fold's accumulator type; evaluated in blocks of
//     output positions, each position still folding strictly in that order, and in vector
//     lanes where the fold's arithmetic is written for scalars and lanes alike (LaneFold);
//   a position contraction: called with the two operand chunks of one position (Chunk) and
//     that position's lane of output elements, for whatever a fold cannot express.
//
// Positions are spread over oneTBB workers; as each is computed alone and in a fixed
// order, the result is the same bytes for any number of threads.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/nd_array.h"
#include "base/report.h"
#include "base/result.h"
#include "vod-izodo/einsum.h"
#include "vod-izodo/indexer.h"

namespace vod_izodo {

// The elements of one operand at one output position: its contracted axes.
template <class T>
struct Chunk {
  const T* data;
  std::span<const size_t> shape;
  std::span<const ptrdiff_t> strides;

  size_t size() const;
  // Calls visit(element) in row-major order.
  template <class F>
  void for_each(F&& visit) const {
    with_indexer(0, shape, strides, [&](auto walk) {
      while (const std::optional<ptrdiff_t> offset = walk.next()) visit(data[*offset]);
    });
  }
  BoxedOffsets offsets() const { return boxed_indexer(shape, strides); }
};

// Elements reach product() converted to the accumulator type `C::Acc`; results leave it
// converted to the output type.
template <class C, class L, class R>
concept FoldContraction = requires(const C& contraction, const typename C::Acc& acc) {
  static_cast<typename C::Acc>(contraction.init);
  static_cast<typename C::Acc>(std::declval<L>());
  static_cast<typename C::Acc>(std::declval<R>());
  { contraction.combine(acc, contraction.product(acc, acc)) } -> std::same_as<typename C::Acc>;
};

namespace einsum_detail {

// Positions folded side by side by one work item.
inline constexpr size_t kLanes = 32;

// Accumulators are held in vectors of 16 bytes, the width every x86-64 processor
// computes on.
template <class T>
struct LaneVector {};
template <>
struct LaneVector<float> {
  using type = float __attribute__((vector_size(16)));
};
template <>
struct LaneVector<uint32_t> {
  using type = uint32_t __attribute__((vector_size(16)));
};
template <>
struct LaneVector<int32_t> {
  using type = int32_t __attribute__((vector_size(16)));
};

}  // namespace einsum_detail

// Values of T side by side in one vector; operators act lane by lane with the scalar rules.
template <class T>
using Lanes = typename einsum_detail::LaneVector<T>::type;

// mask ? yes : no, for scalars and, lane by lane, for lanes.
template <class M, class V>
[[gnu::always_inline]] inline V select(const M& mask, const V& yes, const V& no) {
  return mask ? yes : no;
}

// A fold whose product and combine accept lanes as well as scalars.
template <class C, class L, class R>
concept LaneFold = FoldContraction<C, L, R> && requires(const C& contraction, const Lanes<typename C::Acc>& acc) {
  { contraction.combine(acc, contraction.product(acc, acc)) } -> std::same_as<Lanes<typename C::Acc>>;
};

template <class C, class L, class R, class Out>
concept PositionContraction =
    requires(const C& contraction, const Chunk<L>& lhs, const Chunk<R>& rhs, std::span<Out> lane) {
      contraction(lhs, rhs, lane);
    };

namespace einsum_detail {

// An operand copied once into contiguous storage of `T` in its own axis order (a stride-0
// axis stays stride 0 and is not expanded), then aligned: `strides` and `offset` address
// the storage in aligned axis order. Folds store their accumulator type, so that their
// loops never convert elements.
template <class T>
struct Materialized {
  base::NdArray<T> storage;
  base::NdStrides strides;
  ptrdiff_t offset = 0;
};

template <class T, class E>
Materialized<T> materialize(const EinsumOperand<E>& operand, std::span<const LabelSize> sizes) {
  const base::NdLayout layout = operand.view.layout();
  base::NdView<E> compact = operand.view;
  for (size_t axis = 0; axis < layout.rank(); ++axis) {
    if (layout.strides[axis] == 0 && layout.shape[axis] > 1) compact = compact.slice(axis, 0, 1).value();
  }
  Materialized<T> materialized;
  if constexpr (std::is_same_v<T, E>) {
    materialized.storage = base::NdArray<T>::copy_of(compact);
  } else {
    materialized.storage = base::NdArray<T>::for_overwrite(compact.shape()).value();
    T* next = materialized.storage.elements().data();
    compact.for_each([&](const E& element) { *next++ = static_cast<T>(element); });
  }
  EinsumOperand<T> stored{operand.labels, materialized.storage.view().broadcast_to(layout.shape).value()};
  stored.align_to(sizes);
  materialized.strides.assign(stored.view.strides().begin(), stored.view.strides().end());
  materialized.offset = stored.view.layout().offset;
  return materialized;
}

// What an evaluation works on once the operands are aligned.
template <class L, class R>
struct Prepared {
  Materialized<L> lhs;
  Materialized<R> rhs;
  // Output sizes, then contracted sizes.
  base::NdDims kept;
  base::NdDims contracted;
};

// Operands that give a shared label different extents are refused with the report naming
// the label and both extents.
base::Result<void, base::Report> check_shared_extents(std::span<const Label> lhs_labels,
                                                      std::span<const size_t> lhs_shape,
                                                      std::span<const Label> rhs_labels,
                                                      std::span<const size_t> rhs_shape);
[[noreturn]] void panic_rhs_missing();

template <class LS, class RS, class L, class R>
base::Result<Prepared<LS, RS>, base::Report> prepare(const Einsum<L, R>& einsum) {
  const std::vector<LabelSize> sizes = einsum.labels_with_sizes();
  if (!einsum.rhs) panic_rhs_missing();
  if (auto checked = check_shared_extents(einsum.lhs.labels, einsum.lhs.view.shape(), einsum.rhs->labels,
                                          einsum.rhs->view.shape());
      !checked) {
    return base::unexpected(std::move(checked).error());
  }
  const size_t kept = einsum.output_equation.size();
  Prepared<LS, RS> prepared{materialize<LS>(einsum.lhs, sizes), materialize<RS>(*einsum.rhs, sizes), {}, {}};
  for (size_t i = 0; i < sizes.size(); ++i) (i < kept ? prepared.kept : prepared.contracted).push_back(sizes[i].size);
  return prepared;
}

// The contracted axes of both operands, walked jointly: axes of length 1 dropped and an
// axis merged into the one inside it where both operands allow it.
struct ContractedWalk {
  base::NdDims shape;
  base::NdStrides lhs_strides;
  base::NdStrides rhs_strides;
  size_t count = 1;
};
ContractedWalk contracted_walk(std::span<const size_t> shape, std::span<const ptrdiff_t> lhs_strides,
                               std::span<const ptrdiff_t> rhs_strides);

inline constexpr size_t kNoAxis = SIZE_MAX;

// Output positions split into work items: a tile of `lanes` positions along the lane axis,
// at one position of every other output axis. An output of rank 0 has no lane axis.
struct OutputGrid {
  size_t lane = kNoAxis;
  size_t lanes = 1;
  size_t lane_tiles = 1;
  size_t items = 1;
};
OutputGrid output_grid(std::span<const size_t> kept, size_t lanes);

// Offsets of the first position of an item in the output and both operands, and the
// number of its positions (1 without a lane axis).
struct ItemStart {
  ptrdiff_t output = 0;
  ptrdiff_t lhs = 0;
  ptrdiff_t rhs = 0;
  size_t lanes = 1;
};
ItemStart item_start(const OutputGrid& grid, size_t item, std::span<const size_t> kept,
                     std::span<const ptrdiff_t> output_strides, std::span<const ptrdiff_t> lhs_strides,
                     std::span<const ptrdiff_t> rhs_strides);

// Items per task: enough work for each to outweigh scheduling.
size_t grain_for(size_t work_per_item);

// How an operand moves along the lane: not at all, by one element, or by another stride.
enum class LaneStep { Broadcast, Unit, Strided };

inline LaneStep lane_step(ptrdiff_t stride) {
  return stride == 0 ? LaneStep::Broadcast : stride == 1 ? LaneStep::Unit : LaneStep::Strided;
}

template <LaneStep S>
ptrdiff_t lane_offset(size_t position, ptrdiff_t stride) {
  if constexpr (S == LaneStep::Broadcast) {
    return 0;
  } else if constexpr (S == LaneStep::Unit) {
    return static_cast<ptrdiff_t>(position);
  } else {
    return static_cast<ptrdiff_t>(position) * stride;
  }
}

// Strides of an item's positions along the lane axis, in both operands and the output.
struct LaneStrides {
  ptrdiff_t lhs = 0;
  ptrdiff_t rhs = 0;
  ptrdiff_t out = 0;
};

// Calls step(lhs_offset, rhs_offset) for every contracted position in row-major order.
// Inlined into each fold, so that the fold's accumulators can stay in registers.
template <class Step>
[[gnu::always_inline]] inline void walk_contracted(const ContractedWalk& walk, Step&& step) {
  if (walk.count == 0) return;
  const size_t rank = walk.shape.size();
  const size_t inner = rank == 0 ? 1 : walk.shape[rank - 1];
  const ptrdiff_t lhs_inner = rank == 0 ? 0 : walk.lhs_strides[rank - 1];
  const ptrdiff_t rhs_inner = rank == 0 ? 0 : walk.rhs_strides[rank - 1];
  base::NdDims counters(rank == 0 ? 0 : rank - 1, 0);
  ptrdiff_t lhs_at = 0;
  ptrdiff_t rhs_at = 0;
  for (;;) {
    for (size_t j = 0; j < inner; ++j) {
      step(lhs_at + static_cast<ptrdiff_t>(j) * lhs_inner, rhs_at + static_cast<ptrdiff_t>(j) * rhs_inner);
    }
    size_t axis = counters.size();
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++counters[axis] < walk.shape[axis]) {
        lhs_at += walk.lhs_strides[axis];
        rhs_at += walk.rhs_strides[axis];
        break;
      }
      counters[axis] = 0;
      lhs_at -= walk.lhs_strides[axis] * static_cast<ptrdiff_t>(walk.shape[axis] - 1);
      rhs_at -= walk.rhs_strides[axis] * static_cast<ptrdiff_t>(walk.shape[axis] - 1);
    }
  }
}

template <class V, class Acc>
[[gnu::always_inline]] inline V splat(Acc value) {
  return [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    return V{((void)I, value)...};
  }(std::make_index_sequence<sizeof(V) / sizeof(Acc)>());
}

// Vector `v` of an operand's elements along the lane.
template <LaneStep S, class V, class Acc>
[[gnu::always_inline]] inline V load_lanes(const Acc* at, ptrdiff_t stride, size_t v) {
  constexpr size_t kCount = sizeof(V) / sizeof(Acc);
  if constexpr (S == LaneStep::Unit) {
    V lanes;
    std::memcpy(&lanes, at + v * kCount, sizeof lanes);
    return lanes;
  } else if constexpr (S == LaneStep::Broadcast) {
    return splat<V>(*at);
  } else {
    return [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
      return V{at[lane_offset<S>(v * kCount + I, stride)]...};
    }(std::make_index_sequence<kCount>());
  }
}


// kLanes positions folded side by side in vectors, each in the contraction order, with
// their accumulators in registers. A second copy is built for processors with AVX2 (picked
// once, when the program loads), whose integer lanes multiply in one instruction; both
// copies compute the same values, as lane arithmetic is the scalar arithmetic and no
// operation is fused.
template <LaneStep SL, LaneStep SR, class C, class Acc, class Out>
__attribute__((target_clones("avx2", "default"))) void fold_lanes(const C& contraction, const Acc* lhs,
                                                                  const Acc* rhs, Out* out, const LaneStrides& at,
                                                                  const ContractedWalk& walk) {
  using V = Lanes<Acc>;
  constexpr size_t kPerVector = sizeof(V) / sizeof(Acc);
  constexpr size_t kVectors = kLanes / kPerVector;
  // The lambdas below are inlined, so that they are built for each copy's processor.
  const auto for_vectors = [](auto&& body) __attribute__((always_inline)) {
    [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
      (body(std::integral_constant<size_t, I>()), ...);
    }(std::make_index_sequence<kVectors>());
  };
  V acc[kVectors];
  for_vectors([&](auto v) __attribute__((always_inline)) { acc[v] = splat<V>(static_cast<Acc>(contraction.init)); });
  walk_contracted(walk, [&](ptrdiff_t lhs_at, ptrdiff_t rhs_at) __attribute__((always_inline)) {
    for_vectors([&](auto v) __attribute__((always_inline)) {
      acc[v] = contraction.combine(acc[v], contraction.product(load_lanes<SL, V>(lhs + lhs_at, at.lhs, v),
                                                               load_lanes<SR, V>(rhs + rhs_at, at.rhs, v)));
    });
  });
  for_vectors([&](auto v) __attribute__((always_inline)) {
    for (size_t t = 0; t < kPerVector; ++t) {
      out[static_cast<ptrdiff_t>(v() * kPerVector + t) * at.out] = static_cast<Out>(acc[v][t]);
    }
  });
}

// `lanes` positions one after the other.
template <class C, class Acc, class Out>
void fold_each(const C& contraction, const Acc* lhs, const Acc* rhs, Out* out, const LaneStrides& at,
               const ContractedWalk& walk, size_t lanes) {
  for (size_t t = 0; t < lanes; ++t) {
    const auto lane = static_cast<ptrdiff_t>(t);
    const Acc* a = lhs + lane * at.lhs;
    const Acc* b = rhs + lane * at.rhs;
    auto acc = static_cast<Acc>(contraction.init);
    walk_contracted(walk, [&](ptrdiff_t lhs_at, ptrdiff_t rhs_at) {
      acc = contraction.combine(acc, contraction.product(a[lhs_at], b[rhs_at]));
    });
    out[lane * at.out] = static_cast<Out>(acc);
  }
}

template <LaneStep SL, LaneStep SR, class Out, class C, class Acc>
void fold_all(const C& contraction, const Prepared<Acc, Acc>& prepared, const OutputGrid& grid,
              base::NdArray<Out>& output) {
  const size_t kept_rank = prepared.kept.size();
  const std::span<const ptrdiff_t> lhs_strides(prepared.lhs.strides);
  const std::span<const ptrdiff_t> rhs_strides(prepared.rhs.strides);
  const ContractedWalk walk =
      contracted_walk(prepared.contracted, lhs_strides.subspan(kept_rank), rhs_strides.subspan(kept_rank));
  const base::NdStrides output_strides = base::row_major_strides(prepared.kept);
  const LaneStrides at = grid.lane == kNoAxis ? LaneStrides{}
                                              : LaneStrides{lhs_strides[grid.lane], rhs_strides[grid.lane],
                                                            output_strides[grid.lane]};
  const Acc* lhs = prepared.lhs.storage.elements().data() + prepared.lhs.offset;
  const Acc* rhs = prepared.rhs.storage.elements().data() + prepared.rhs.offset;
  Out* out = output.elements().data();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, grid.items, grain_for(grid.lanes * std::max<size_t>(walk.count, 1))),
                    [&](const tbb::blocked_range<size_t>& items) {
                      for (size_t item = items.begin(); item != items.end(); ++item) {
                        const ItemStart start = item_start(grid, item, prepared.kept, output_strides, lhs_strides,
                                                           rhs_strides);
                        if constexpr (LaneFold<C, Acc, Acc>) {
                          if (start.lanes == kLanes) {
                            fold_lanes<SL, SR>(contraction, lhs + start.lhs, rhs + start.rhs, out + start.output, at,
                                               walk);
                            continue;
                          }
                        }
                        fold_each(contraction, lhs + start.lhs, rhs + start.rhs, out + start.output, at, walk,
                                  start.lanes);
                      }
                    });
}

template <class Out, class C, class L, class R>
void evaluate_folds(const C& contraction, const Prepared<L, R>& prepared, base::NdArray<Out>& output) {
  if (output.size() == 0) return;
  const OutputGrid grid = output_grid(prepared.kept, kLanes);
  const auto step = [&](const base::NdStrides& strides) {
    return grid.lane == kNoAxis ? LaneStep::Broadcast : lane_step(strides[grid.lane]);
  };
  const LaneStep lhs = step(prepared.lhs.strides);
  const LaneStep rhs = step(prepared.rhs.strides);
  // One instance per pair of lane steps, chosen once per call.
  const auto with_rhs = [&]<LaneStep SL>() {
    switch (rhs) {
      case LaneStep::Broadcast: return fold_all<SL, LaneStep::Broadcast, Out>(contraction, prepared, grid, output);
      case LaneStep::Unit: return fold_all<SL, LaneStep::Unit, Out>(contraction, prepared, grid, output);
      case LaneStep::Strided: return fold_all<SL, LaneStep::Strided, Out>(contraction, prepared, grid, output);
    }
  };
  switch (lhs) {
    case LaneStep::Broadcast: return with_rhs.template operator()<LaneStep::Broadcast>();
    case LaneStep::Unit: return with_rhs.template operator()<LaneStep::Unit>();
    case LaneStep::Strided: return with_rhs.template operator()<LaneStep::Strided>();
  }
}

template <class Out, class C, class L, class R>
void evaluate_positions(const C& contraction, const Prepared<L, R>& prepared, size_t lane_length,
                        base::NdArray<Out>& output) {
  const size_t kept_rank = prepared.kept.size();
  const std::span<const ptrdiff_t> lhs_strides(prepared.lhs.strides);
  const std::span<const ptrdiff_t> rhs_strides(prepared.rhs.strides);
  // Each chunk walks its own contracted axes, merged where its layout allows.
  const auto [lhs_shape, lhs_chunk_strides] = coalesce_axes(prepared.contracted, lhs_strides.subspan(kept_rank));
  const auto [rhs_shape, rhs_chunk_strides] = coalesce_axes(prepared.contracted, rhs_strides.subspan(kept_rank));
  const base::NdStrides output_strides = base::row_major_strides(prepared.kept);
  const OutputGrid grid = output_grid(prepared.kept, 1);
  const L* lhs = prepared.lhs.storage.elements().data() + prepared.lhs.offset;
  const R* rhs = prepared.rhs.storage.elements().data() + prepared.rhs.offset;
  const std::span<Out> cells = output.elements();
  if (cells.empty()) return;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, grid.items, grain_for(std::max<size_t>(lane_length, 1))),
                    [&](const tbb::blocked_range<size_t>& items) {
                      for (size_t item = items.begin(); item != items.end(); ++item) {
                        const ItemStart start =
                            item_start(grid, item, prepared.kept, output_strides, lhs_strides, rhs_strides);
                        contraction(Chunk<L>{lhs + start.lhs, lhs_shape, lhs_chunk_strides},
                                    Chunk<R>{rhs + start.rhs, rhs_shape, rhs_chunk_strides},
                                    cells.subspan(static_cast<size_t>(start.output) * lane_length, lane_length));
                      }
                    });
}

}  // namespace einsum_detail

template <class T>
size_t Chunk<T>::size() const {
  size_t count = 1;
  for (const size_t length : shape) count *= length;
  return count;
}

// The einsum with one output element per output position: the result has the output
// labels' extents. Operands that disagree on a shared label's extent are refused; a
// contracted label of extent 0 leaves every output element at the fold's initial value.
template <class Out, class L, class R, class Contraction>
  requires FoldContraction<Contraction, L, R> || PositionContraction<Contraction, L, R, Out>
base::Result<base::NdArray<Out>, base::Report> einsum(Einsum<L, R> description, const Contraction& contraction) {
  if constexpr (FoldContraction<Contraction, L, R>) {
    using Acc = typename Contraction::Acc;
    const auto prepared = VL_TRY((einsum_detail::prepare<Acc, Acc>(description)));
    base::NdArray<Out> output = base::NdArray<Out>::filled(prepared.kept).value();
    einsum_detail::evaluate_folds(contraction, prepared, output);
    return output;
  } else {
    const auto prepared = VL_TRY((einsum_detail::prepare<L, R>(description)));
    base::NdArray<Out> output = base::NdArray<Out>::filled(prepared.kept).value();
    einsum_detail::evaluate_positions(contraction, prepared, 1, output);
    return output;
  }
}

// The einsum with a lane of `lane_length` output elements per output position, all written
// by one call of the position contraction: the result has the output labels' extents and
// then `lane_length`.
template <class Out, class L, class R, class Contraction>
  requires PositionContraction<Contraction, L, R, Out>
base::Result<base::NdArray<Out>, base::Report> einsum_with_trailing_axis(Einsum<L, R> description,
                                                                         const Contraction& contraction,
                                                                         size_t lane_length) {
  const auto prepared = VL_TRY((einsum_detail::prepare<L, R>(description)));
  base::NdDims shape = prepared.kept;
  shape.push_back(lane_length);
  base::NdArray<Out> output = base::NdArray<Out>::filled(shape).value();
  einsum_detail::evaluate_positions(contraction, prepared, lane_length, output);
  return output;
}

}  // namespace vod_izodo
