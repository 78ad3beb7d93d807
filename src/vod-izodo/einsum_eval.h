// Evaluation of an einsum. Both operands are brought to one label order (output labels,
// then contracted labels in contraction order); every output position is then computed on
// its own, from the operands' elements at that position and every position of the
// contracted labels, walked in row-major order (the last contracted label fastest).
//
// Two kinds of contraction compute an output position:
//   a fold (FoldContraction): acc = init, then acc = combine(acc, product(a, b)) for every
//     contracted position in order, in the fold's accumulator type; evaluated in blocks of
//     output positions, each position still folding strictly in that order, and in vector
//     lanes where the fold's arithmetic is written for scalars and lanes alike (LaneFold):
//     in register tiles (einsum_tiles.h) where the operands' layouts allow, else along one
//     output axis. Two folds take another form with the same bits where they can: an f32
//     sum of zero-guarded products the plain product when no factor is infinite or NaN
//     (FiniteForm), and a wrapping integer sum of zero-point products, whose value does not
//     depend on the order of its terms, its products in 16-bit pairs when the shifted
//     factors fit (ZeroPointSum);
//   a position contraction: called with the two operand chunks of one position (Chunk) and
//     that position's lane of output elements, for whatever a fold cannot express.
//
// Positions are spread over oneTBB workers; as each is computed alone and in a fixed
// order, the result is the same bytes for any number of threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/nd_array.h"
#include "base/report.h"
#include "base/result.h"
#include "base/target_clones.h"
#include "vod-izodo/einsum.h"
#include "vod-izodo/einsum_prepare.h"
#include "vod-izodo/einsum_tiles.h"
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

// A fold whose product and combine accept lanes as well as scalars.
template <class C, class L, class R>
concept LaneFold = FoldContraction<C, L, R> && requires(const C& contraction, const Lanes<typename C::Acc>& acc) {
  { contraction.combine(acc, contraction.product(acc, acc)) } -> std::same_as<Lanes<typename C::Acc>>;
};

template <class C, class L, class R, class Out>
concept PositionContraction = requires(const C& contraction, const Chunk<L>& lhs, const Chunk<R>& rhs,
                                       std::span<Out> lane) { contraction(lhs, rhs, lane); };

// A fold that sums (a - lhs_zero_point) * (b - rhs_zero_point) from init in wrapping 32-bit
// arithmetic: such a sum is the same in any order of its terms.
template <class C>
concept ZeroPointSum = C::kZeroPointSum && std::same_as<typename C::Acc, uint32_t> && requires(const C& contraction) {
  { contraction.init } -> std::convertible_to<int32_t>;
  { contraction.lhs_zero_point } -> std::convertible_to<int32_t>;
  { contraction.rhs_zero_point } -> std::convertible_to<int32_t>;
};

namespace einsum_detail {

// Whether every element of E minus `zero_point` fits 16 bits.
template <class E>
bool shifted_fits_16_bits(int32_t zero_point) {
  const int64_t low = static_cast<int64_t>(std::numeric_limits<E>::lowest()) - zero_point;
  const int64_t high = static_cast<int64_t>(std::numeric_limits<E>::max()) - zero_point;
  return low >= std::numeric_limits<int16_t>::min() && high <= std::numeric_limits<int16_t>::max();
}

// Positions folded side by side along one output axis by a work item.
inline constexpr size_t kLanes = 32;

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

// Vector `v` of an operand's elements along the lane.
template <LaneStep S, class V, class Acc>
VL_EINSUM_INLINE inline V load_lanes(const Acc* at, ptrdiff_t stride, size_t v) {
  constexpr size_t kCount = sizeof(V) / sizeof(Acc);
  if constexpr (S == LaneStep::Unit) {
    V lanes;
    std::memcpy(&lanes, at + v * kCount, sizeof lanes);
    return lanes;
  } else if constexpr (S == LaneStep::Broadcast) {
    return splat<V>(*at);
  } else {
    return [&]<size_t... I>(std::index_sequence<I...>) VL_EINSUM_INLINE {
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
VL_CLONED_BODY inline void fold_lanes_body(const C& contraction, const Acc* lhs, const Acc* rhs, Out* out,
                                           const LaneStrides& at, const ContractedWalk& walk) {
  using V = Lanes<Acc>;
  constexpr size_t kPerVector = sizeof(V) / sizeof(Acc);
  constexpr size_t kVectors = kLanes / kPerVector;
  // Where the build optimises, the lambdas below are inlined, so that they are built for
  // each copy's processor; otherwise both copies call them, built for every processor, which
  // computes the same 16-byte lanes.
  const auto for_vectors = [](auto&& body) VL_EINSUM_INLINE { unrolled<kVectors>(body); };
  V acc[kVectors];
  for_vectors([&](auto v) VL_EINSUM_INLINE { acc[v] = splat<V>(static_cast<Acc>(contraction.init)); });
  walk_contracted(walk, [&](ptrdiff_t lhs_at, ptrdiff_t rhs_at) VL_EINSUM_INLINE {
    for_vectors([&](auto v) VL_EINSUM_INLINE {
      acc[v] = contraction.combine(acc[v], contraction.product(load_lanes<SL, V>(lhs + lhs_at, at.lhs, v),
                                                               load_lanes<SR, V>(rhs + rhs_at, at.rhs, v)));
    });
  });
  for_vectors([&](auto v) VL_EINSUM_INLINE {
    for (size_t t = 0; t < kPerVector; ++t) {
      out[static_cast<ptrdiff_t>(v * kPerVector + t) * at.out] = static_cast<Out>(acc[v][t]);
    }
  });
}

template <LaneStep SL, LaneStep SR, class C, class Acc, class Out>
void fold_lanes(const C& contraction, const Acc* lhs, const Acc* rhs, Out* out, const LaneStrides& at,
                const ContractedWalk& walk) {
  return base::avx2_or_baseline(
      [&]() VL_CLONED_BODY { return fold_lanes_body<SL, SR>(contraction, lhs, rhs, out, at, walk); });
}

// `lanes` positions one after the other.
template <class C, class Acc, class Out>
void fold_each(const C& contraction, const Acc* lhs, const Acc* rhs, Out* out, const LaneStrides& at,
               const ContractedWalk& walk, size_t lanes) {
  for (size_t t = 0; t < lanes; ++t) {
    const auto lane = static_cast<ptrdiff_t>(t);
    // Offsets, not pointers: an operand with nothing to contract may have no elements at all.
    const ptrdiff_t a = lane * at.lhs;
    const ptrdiff_t b = lane * at.rhs;
    auto acc = static_cast<Acc>(contraction.init);
    walk_contracted(walk, [&](ptrdiff_t lhs_at, ptrdiff_t rhs_at) {
      acc = contraction.combine(acc, contraction.product(lhs[a + lhs_at], rhs[b + rhs_at]));
    });
    out[lane * at.out] = static_cast<Out>(acc);
  }
}

template <class C, class Acc, class Out>
using LaneKernel = void (*)(const C&, const Acc*, const Acc*, Out*, const LaneStrides&, const ContractedWalk&);

// The instance of fold_lanes for the operands' lane steps, chosen once per call, so that the
// code around it is built once per fold rather than once per pair of steps.
template <class C, class Acc, class Out>
LaneKernel<C, Acc, Out> lane_kernel(LaneStep lhs, LaneStep rhs) {
  const auto with_rhs = [&]<LaneStep SL>() -> LaneKernel<C, Acc, Out> {
    switch (rhs) {
      case LaneStep::Broadcast: return &fold_lanes<SL, LaneStep::Broadcast, C, Acc, Out>;
      case LaneStep::Unit: return &fold_lanes<SL, LaneStep::Unit, C, Acc, Out>;
      case LaneStep::Strided: return &fold_lanes<SL, LaneStep::Strided, C, Acc, Out>;
    }
    base::panic_unreachable();
  };
  switch (lhs) {
    case LaneStep::Broadcast: return with_rhs.template operator()<LaneStep::Broadcast>();
    case LaneStep::Unit: return with_rhs.template operator()<LaneStep::Unit>();
    case LaneStep::Strided: return with_rhs.template operator()<LaneStep::Strided>();
  }
  base::panic_unreachable();
}

// Items of kLanes positions along one output axis. `finite`: no operand element is infinite
// or NaN, so that a fold with a finite form uses it where the worker's float environment is
// the default one.
template <class Out, class C, class Acc>
void evaluate_lanes(const C& contraction, const Prepared<Acc, Acc>& prepared, base::NdArray<Out>& output, bool finite) {
  const OutputGrid grid = output_grid(prepared.kept, lane_axis(prepared.kept, kLanes), kLanes);
  const size_t kept_rank = prepared.kept.size();
  const std::span<const ptrdiff_t> lhs_strides(prepared.lhs.strides);
  const std::span<const ptrdiff_t> rhs_strides(prepared.rhs.strides);
  const ContractedWalk walk =
      contracted_walk(prepared.contracted, lhs_strides.subspan(kept_rank), rhs_strides.subspan(kept_rank));
  const base::NdStrides output_strides = base::row_major_strides(prepared.kept);
  const LaneStrides at = grid.lane == kNoAxis
                             ? LaneStrides{}
                             : LaneStrides{lhs_strides[grid.lane], rhs_strides[grid.lane], output_strides[grid.lane]};
  const LaneStep lhs_step = grid.lane == kNoAxis ? LaneStep::Broadcast : lane_step(at.lhs);
  const LaneStep rhs_step = grid.lane == kNoAxis ? LaneStep::Broadcast : lane_step(at.rhs);
  const Acc* lhs = prepared.lhs.storage.elements().data() + prepared.lhs.offset;
  const Acc* rhs = prepared.rhs.storage.elements().data() + prepared.rhs.offset;
  Out* out = output.elements().data();
  const auto fold_items = [&](const auto& fold, size_t first, size_t last) {
    using F = std::remove_cvref_t<decltype(fold)>;
    LaneKernel<F, Acc, Out> kernel = nullptr;
    if constexpr (LaneFold<F, Acc, Acc>) kernel = lane_kernel<F, Acc, Out>(lhs_step, rhs_step);
    for (size_t item = first; item != last; ++item) {
      const ItemStart start = item_start(grid, item, prepared.kept, output_strides, lhs_strides, rhs_strides);
      if (kernel != nullptr && start.lanes == kLanes) {
        kernel(fold, lhs + start.lhs, rhs + start.rhs, out + start.output, at, walk);
      } else {
        fold_each(fold, lhs + start.lhs, rhs + start.rhs, out + start.output, at, walk, start.lanes);
      }
    }
  };
  const auto fold_range = [&](size_t first, size_t last) {
    if constexpr (FiniteForm<C>) {
      if (finite && default_float_environment()) return fold_items(FiniteFactors<C>{contraction}, first, last);
    }
    fold_items(contraction, first, last);
  };
  parallel_chunks(0, grid.items, grain_for(grid.lanes * std::max<size_t>(walk.count, 1)), fold_range);
}

// The fold over the aligned operands: in tiles where their layouts allow, else in items
// along one output axis over copies in the accumulator type.
template <class Out, class C, class L, class R>
void evaluate_folds(const C& contraction, const Aligned<L, R>& operands, base::NdArray<Out>& output,
                    const TileOptions& options = {}) {
  using Acc = typename C::Acc;
  if (output.size() == 0) return;
  // A contracted label of extent 0: every output is the fold's initial value, and an operand
  // holds no element that an offset could address.
  if (std::ranges::find(operands.contracted, size_t{0}) != operands.contracted.end()) {
    std::ranges::fill(output.elements(), static_cast<Out>(static_cast<Acc>(contraction.init)));
    return;
  }
  // The finite form folds to the same bits only where the sum is never -0.0, which holds
  // unless the fold starts there: such a fold takes the given products throughout.
  [[maybe_unused]] bool finite_form_holds = true;
  if constexpr (FiniteForm<C>) finite_form_holds = !(contraction.init == 0 && std::signbit(contraction.init));
  if constexpr (LaneFold<C, Acc, Acc>) {
    const size_t kept_rank = operands.kept.size();
    const std::optional<TilePlan> plan = tile_plan(operands.kept, operands.lhs.view.strides().first(kept_rank),
                                                   operands.rhs.view.strides().first(kept_rank));
    if (plan && finite_form_holds) {
      if constexpr (ZeroPointSum<C>) {
        if (shifted_fits_16_bits<L>(contraction.lhs_zero_point) &&
            shifted_fits_16_bits<R>(contraction.rhs_zero_point)) {
          return evaluate_tiles(operands, *plan, output, options, [&]<class Isa, bool kLhsMoves>() {
            return PairTiles<Isa, kLhsMoves>{contraction.init, contraction.lhs_zero_point, contraction.rhs_zero_point};
          });
        }
      }
      return evaluate_tiles(operands, *plan, output, options, [&]<class Isa, bool kLhsMoves>() {
        return FoldTiles<Isa, kLhsMoves, C, Acc>{contraction};
      });
    }
  }
  const Prepared<Acc, Acc> prepared{materialize<Acc>(operands.given_lhs, operands.sizes),
                                    materialize<Acc>(operands.given_rhs, operands.sizes), operands.kept,
                                    operands.contracted};
  bool finite = false;
  if constexpr (FiniteForm<C>) {
    finite = finite_form_holds && all_finite(prepared.lhs.storage.elements()) && all_finite(prepared.rhs.storage.elements());
  }
  evaluate_lanes(contraction, prepared, output, finite);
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
  const OutputGrid grid = output_grid(prepared.kept, lane_axis(prepared.kept, 1), 1);
  const std::span<Out> cells = output.elements();
  if (cells.empty()) return;
  // An operand without elements (a contracted label of extent 0) gives every position an
  // empty chunk, which reads nothing: its data is the storage's own pointer, never an offset
  // from it.
  const auto chunk_data = [](const auto& operand, ptrdiff_t at) {
    const auto* data = operand.storage.elements().data();
    return operand.storage.size() == 0 ? data : data + operand.offset + at;
  };
  parallel_chunks(0, grid.items, grain_for(std::max<size_t>(lane_length, 1)), [&](size_t first, size_t last) {
    for (size_t item = first; item != last; ++item) {
      const ItemStart start = item_start(grid, item, prepared.kept, output_strides, lhs_strides, rhs_strides);
      contraction(Chunk<L>{chunk_data(prepared.lhs, start.lhs), lhs_shape, lhs_chunk_strides},
                  Chunk<R>{chunk_data(prepared.rhs, start.rhs), rhs_shape, rhs_chunk_strides},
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
    const auto operands = VL_TRY((einsum_detail::align_operands(description)));
    // Every element is written by the fold.
    base::NdArray<Out> output = base::NdArray<Out>::for_overwrite(operands.kept).value();
    einsum_detail::evaluate_folds(contraction, operands, output);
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
