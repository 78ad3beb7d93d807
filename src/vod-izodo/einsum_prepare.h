// What every evaluation path of an einsum fold starts from: the operands copied and aligned
// (Materialized, Prepared), the joint walk over their contracted axes, the split of the
// output positions into work items, and the vectors that hold lanes of accumulators.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/function_ref.h"
#include "base/nd_array.h"
#include "base/report.h"
#include "base/result.h"
#include "vod-izodo/einsum.h"
#include "vod-izodo/float_environment.h"
#include "vod-izodo/parallel_chunks.h"

// Where the build optimises, the kernels' surroundings (the contracted walk, the packing
// of panels, the loops over items and tiles) are inlined into each kernel, as if their
// sizes were template arguments; an unoptimised build keeps them as calls: forced inline
// there, every kernel instance would be one function of hundreds of kilobytes, which the
// compiler takes minutes to build. Lane operations (select, splat, unrolled and the folds'
// product and combine) are inlined in every build: their vectors are computed by the
// instructions of the function they are inlined into, and a vector wider than that
// function's registers is split into halves whose NaN operands the compiler may swap, which
// changes which NaN a sum of two NaNs keeps.
#if defined(__OPTIMIZE__)
#define VL_EINSUM_INLINE __attribute__((always_inline))
#else
#define VL_EINSUM_INLINE
#endif

namespace vod_izodo {

namespace einsum_detail {

// Vectors of `Bytes` (16 or 32) holding elements of T.
template <class T, size_t Bytes>
struct LaneVector {
  typedef T type __attribute__((vector_size(Bytes)));
};

}  // namespace einsum_detail

// Values of T side by side in one vector; operators act lane by lane with the scalar rules.
// 16 bytes is the width every x86-64 processor computes on.
template <class T, size_t Bytes = 16>
using Lanes = typename einsum_detail::LaneVector<T, Bytes>::type;
static_assert(sizeof(Lanes<float, 32>) == 32);

// mask ? yes : no, for scalars and, lane by lane, for lanes.
template <class M, class V>
[[gnu::always_inline]] inline V select(const M& mask, const V& yes, const V& no) {
  return mask ? yes : no;
}

// A fold whose product may be the plain finite_product where no factor is infinite or NaN
// and the float environment is the default one, as it then folds to the same bits.
template <class C>
concept FiniteForm = requires(const C& contraction, const typename C::Acc& acc) {
  { contraction.finite_product(acc, acc) } -> std::same_as<typename C::Acc>;
};

namespace einsum_detail {

// The fold of C with its finite product.
template <class C>
struct FiniteFactors {
  using Acc = typename C::Acc;
  C fold;
  decltype(C::init) init = fold.init;

  template <class V>
  [[gnu::always_inline]] V product(V a, V b) const {
    return fold.finite_product(a, b);
  }
  template <class V>
  [[gnu::always_inline]] V combine(V acc, V p) const {
    if constexpr (requires { fold.finite_combine(acc, p); }) {
      return fold.finite_combine(acc, p);
    } else {
      return fold.combine(acc, p);
    }
  }
};

using vod_izodo::all_finite;
using vod_izodo::default_float_environment;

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
    if (operand.transform != nullptr) operand.transform(materialized.storage.elements());
  } else {
    if (operand.transform != nullptr) panic_transform_of_converted_copy();
    materialized.storage = base::NdArray<T>::for_overwrite(compact.shape()).value();
    T* next = materialized.storage.elements().data();
    compact.for_each([&](const E& element) { *next++ = static_cast<T>(element); });
  }
  EinsumOperand<T> stored{operand.labels, materialized.storage.view().broadcast_to(layout.shape).value(), nullptr};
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

// The label list of an einsum (output labels, then contracted ones, with their extents),
// once its operands agree on the extent of every shared label.
template <class L, class R>
base::Result<std::vector<LabelSize>, base::Report> checked_sizes(const Einsum<L, R>& einsum) {
  std::vector<LabelSize> sizes = einsum.labels_with_sizes();
  if (!einsum.rhs) panic_rhs_missing();
  if (auto checked = check_shared_extents(einsum.lhs.labels, einsum.lhs.view.shape(), einsum.rhs->labels,
                                          einsum.rhs->view.shape());
      !checked) {
    return base::unexpected(std::move(checked).error());
  }
  return sizes;
}

// The first `kept` sizes of the label list into `output`, the others into `contracted`.
void split_sizes(std::span<const LabelSize> sizes, size_t kept, base::NdDims& output, base::NdDims& contracted);

template <class LS, class RS, class L, class R>
base::Result<Prepared<LS, RS>, base::Report> prepare(const Einsum<L, R>& einsum) {
  const std::vector<LabelSize> sizes = VL_TRY(checked_sizes(einsum));
  Prepared<LS, RS> prepared{materialize<LS>(einsum.lhs, sizes), materialize<RS>(*einsum.rhs, sizes), {}, {}};
  split_sizes(sizes, einsum.output_equation.size(), prepared.kept, prepared.contracted);
  return prepared;
}

// The operands aligned to the label list, their elements not copied, beside the operands
// as given (whose own axis order copies best).
template <class L, class R>
struct Aligned {
  EinsumOperand<L> lhs;
  EinsumOperand<R> rhs;
  EinsumOperand<L> given_lhs;
  EinsumOperand<R> given_rhs;
  std::vector<LabelSize> sizes;
  // Output sizes, then contracted sizes.
  base::NdDims kept;
  base::NdDims contracted;
};

template <class L, class R>
base::Result<Aligned<L, R>, base::Report> align_operands(const Einsum<L, R>& einsum) {
  std::vector<LabelSize> sizes = VL_TRY(checked_sizes(einsum));
  Aligned<L, R> aligned{einsum.lhs, *einsum.rhs, einsum.lhs, *einsum.rhs, std::move(sizes), {}, {}};
  aligned.lhs.align_to(aligned.sizes);
  aligned.rhs.align_to(aligned.sizes);
  split_sizes(aligned.sizes, einsum.output_equation.size(), aligned.kept, aligned.contracted);
  return aligned;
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

// Output positions split into work items: a tile of `lanes` positions along the lane axis
// and `rows` positions along the row axis, at one position of every other output axis.
// An output of rank 0 has no lane axis; without a row axis a tile has one row.
struct OutputGrid {
  size_t lane = kNoAxis;
  size_t lanes = 1;
  size_t lane_tiles = 1;
  size_t row = kNoAxis;
  size_t rows = 1;
  size_t row_tiles = 1;
  size_t items = 1;
};
OutputGrid output_grid(std::span<const size_t> kept, size_t lane, size_t lanes, size_t row = kNoAxis, size_t rows = 1);
// The axis that carries tiles of `lanes` positions best: the last one unless it is
// shorter, then the longest. kNoAxis for an output of rank 0.
size_t lane_axis(std::span<const size_t> kept, size_t lanes);

// The index of the first position of an item, and its count of positions along the lane
// axis (1 without one) and the row axis.
struct ItemPosition {
  base::NdDims index;
  size_t lanes = 1;
  size_t rows = 1;
};
ItemPosition item_position(const OutputGrid& grid, size_t item, std::span<const size_t> kept);

// Offsets of the first position of an item in the output and both operands, and its
// counts of positions.
struct ItemStart {
  ptrdiff_t output = 0;
  ptrdiff_t lhs = 0;
  ptrdiff_t rhs = 0;
  size_t lanes = 1;
  size_t rows = 1;
};
ItemStart item_start(const OutputGrid& grid, size_t item, std::span<const size_t> kept,
                     std::span<const ptrdiff_t> output_strides, std::span<const ptrdiff_t> lhs_strides,
                     std::span<const ptrdiff_t> rhs_strides);

// Items per task: enough work for each to outweigh scheduling.
size_t grain_for(size_t work_per_item);

// Calls step(lhs_offset, rhs_offset) for every contracted position in row-major order. The
// walk is read through spans: plain indexing, which costs nothing to build in each fold.
template <class Step>
VL_EINSUM_INLINE inline void walk_contracted_with(const ContractedWalk& walk, Step&& step) {
  if (walk.count == 0) return;
  const std::span<const size_t> shape(walk.shape.data(), walk.shape.size());
  const std::span<const ptrdiff_t> lhs_strides(walk.lhs_strides.data(), walk.lhs_strides.size());
  const std::span<const ptrdiff_t> rhs_strides(walk.rhs_strides.data(), walk.rhs_strides.size());
  const size_t rank = shape.size();
  const size_t inner = rank == 0 ? 1 : shape[rank - 1];
  const ptrdiff_t lhs_inner = rank == 0 ? 0 : lhs_strides[rank - 1];
  const ptrdiff_t rhs_inner = rank == 0 ? 0 : rhs_strides[rank - 1];
  base::NdDims counter_storage(rank == 0 ? 0 : rank - 1, 0);
  const std::span<size_t> counters(counter_storage.data(), counter_storage.size());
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
      if (++counters[axis] < shape[axis]) {
        lhs_at += lhs_strides[axis];
        rhs_at += rhs_strides[axis];
        break;
      }
      counters[axis] = 0;
      lhs_at -= lhs_strides[axis] * static_cast<ptrdiff_t>(shape[axis] - 1);
      rhs_at -= rhs_strides[axis] * static_cast<ptrdiff_t>(shape[axis] - 1);
    }
  }
}

// The walk with a step called through a reference: one walk for every step (einsum_prepare.cpp).
void walk_contracted_by_reference(const ContractedWalk& walk, base::FunctionRef<void(ptrdiff_t, ptrdiff_t)> step);

// The walk of every fold. Where the build optimises, inlined into the fold with its step, so
// that the fold's accumulators can stay in registers; otherwise the one walk by reference.
template <class Step>
VL_EINSUM_INLINE inline void walk_contracted(const ContractedWalk& walk, Step&& step) {
#if defined(__OPTIMIZE__)
  walk_contracted_with(walk, step);
#else
  walk_contracted_by_reference(walk, step);
#endif
}

// A vector with `value` in every lane. Written as a loop, which the compiler turns into one
// broadcast for the processor of the function it is inlined into.
template <class V, class Acc>
[[gnu::always_inline]] inline V splat(Acc value) {
  V lanes;
  for (size_t i = 0; i < sizeof(V) / sizeof(Acc); ++i) lanes[i] = value;
  return lanes;
}

// body(i) for i = 0 .. N-1 in that order. Where the build optimises, unrolled, with i a
// std::integral_constant<size_t, I>, so that the accumulators it selects stay in registers;
// otherwise a loop over a size_t, which builds the body once rather than once per index.
template <size_t N, class Body>
[[gnu::always_inline]] inline void unrolled(Body&& body) {
#if defined(__OPTIMIZE__)
  [&]<size_t... I>(std::index_sequence<I...>) __attribute__((always_inline)) {
    (body(std::integral_constant<size_t, I>()), ...);
  }(std::make_index_sequence<N>());
#else
  for (size_t i = 0; i < N; ++i) body(i);
#endif
}

}  // namespace einsum_detail

}  // namespace vod_izodo
