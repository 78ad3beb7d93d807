// Evaluation of an einsum. Both operands are brought to one label order (output labels,
// then contracted labels in contraction order); every output position is then computed on
// its own, from the operands' elements at that position and every position of the
// contracted labels, walked in row-major order (the last contracted label fastest).
//
// Two kinds of contraction compute an output position:
//   a fold (FoldContraction): acc = init, then acc = combine(acc, product(a, b)) for every
//     contracted position in order; evaluated in tiles of output positions, each position
//     still folding strictly in that order;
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

template <class C, class L, class R>
concept FoldContraction = requires(const C& contraction, const L& a, const R& b) {
  contraction.init;
  { contraction.combine(contraction.init, contraction.product(a, b)) };
};

template <class C, class L, class R, class Out>
concept PositionContraction =
    requires(const C& contraction, const Chunk<L>& lhs, const Chunk<R>& rhs, std::span<Out> lane) {
      contraction(lhs, rhs, lane);
    };

namespace einsum_detail {

// An operand copied once into contiguous storage (a stride-0 axis stays stride 0 and is
// not expanded), with its strides in aligned axis order.
template <class T>
struct Materialized {
  base::NdArray<T> storage;
  base::NdStrides strides;
};

template <class T>
Materialized<T> materialize(base::NdView<T> view) {
  const base::NdLayout layout = view.layout();
  base::NdView<T> compact = view;
  for (size_t axis = 0; axis < view.rank(); ++axis) {
    if (layout.strides[axis] == 0 && layout.shape[axis] > 1) compact = compact.slice(axis, 0, 1).value();
  }
  Materialized<T> operand{base::NdArray<T>::copy_of(compact), base::row_major_strides(compact.shape())};
  for (size_t axis = 0; axis < view.rank(); ++axis) {
    if (layout.strides[axis] == 0) operand.strides[axis] = 0;
  }
  return operand;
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

template <class L, class R>
base::Result<Prepared<L, R>, base::Report> prepare(Einsum<L, R> einsum) {
  const std::vector<LabelSize> sizes = einsum.labels_with_sizes();
  if (!einsum.rhs) panic_rhs_missing();
  if (auto checked = check_shared_extents(einsum.lhs.labels, einsum.lhs.view.shape(), einsum.rhs->labels,
                                          einsum.rhs->view.shape());
      !checked) {
    return base::unexpected(std::move(checked).error());
  }
  einsum.lhs.align_to(sizes);
  einsum.rhs->align_to(sizes);
  const size_t kept = einsum.output_equation.size();
  Prepared<L, R> prepared{materialize(einsum.lhs.view), materialize(einsum.rhs->view), {}, {}};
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

// Output positions split into work items: `lane` is the output axis whose positions a tile
// of one item covers; the other output axes count items.
struct OutputGrid {
  size_t lane;
  size_t tiles_per_line;
  size_t items;
};
OutputGrid output_grid(std::span<const size_t> kept, size_t tile);

// Offsets of the first position of item `item` in the output and both operands.
struct ItemStart {
  ptrdiff_t output;
  ptrdiff_t lhs;
  ptrdiff_t rhs;
  size_t first_lane;
};
ItemStart item_start(const OutputGrid& grid, size_t item, size_t tile, std::span<const size_t> kept,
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

inline constexpr size_t kTile = 64;

// Folds `count` (kTile when Full) positions along the lane: acc[t] for position t.
template <bool Full, LaneStep SL, LaneStep SR, class C, class L, class R, class Acc>
void fold_tile(const C& contraction, const L* lhs, const R* rhs, ptrdiff_t lhs_lane, ptrdiff_t rhs_lane,
               size_t partial, const ContractedWalk& walk, Acc* acc) {
  const size_t count = Full ? kTile : partial;
  for (size_t t = 0; t < count; ++t) acc[t] = contraction.init;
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
      const L* a = lhs + lhs_at + static_cast<ptrdiff_t>(j) * lhs_inner;
      const R* b = rhs + rhs_at + static_cast<ptrdiff_t>(j) * rhs_inner;
      for (size_t t = 0; t < count; ++t) {
        acc[t] = contraction.combine(acc[t], contraction.product(a[lane_offset<SL>(t, lhs_lane)],
                                                                 b[lane_offset<SR>(t, rhs_lane)]));
      }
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

template <LaneStep SL, LaneStep SR, class Out, class C, class L, class R>
void fold_all(const C& contraction, const Prepared<L, R>& prepared, base::NdArray<Out>& output) {
  const size_t kept_rank = prepared.kept.size();
  const std::span<const ptrdiff_t> lhs_strides(prepared.lhs.strides);
  const std::span<const ptrdiff_t> rhs_strides(prepared.rhs.strides);
  const ContractedWalk walk =
      contracted_walk(prepared.contracted, lhs_strides.subspan(kept_rank), rhs_strides.subspan(kept_rank));
  const OutputGrid grid = output_grid(prepared.kept, kTile);
  const base::NdStrides output_strides = base::row_major_strides(prepared.kept);
  const L* lhs = prepared.lhs.storage.elements().data();
  const R* rhs = prepared.rhs.storage.elements().data();
  const std::span<Out> cells = output.elements();
  const ptrdiff_t lhs_lane = kept_rank == 0 ? 0 : lhs_strides[grid.lane];
  const ptrdiff_t rhs_lane = kept_rank == 0 ? 0 : rhs_strides[grid.lane];
  const ptrdiff_t out_lane = kept_rank == 0 ? 0 : output_strides[grid.lane];
  const size_t lane_length = kept_rank == 0 ? 1 : prepared.kept[grid.lane];
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, grid.items, grain_for(kTile * std::max<size_t>(walk.count, 1))),
      [&](const tbb::blocked_range<size_t>& items) {
        Out acc[kTile];
        for (size_t item = items.begin(); item != items.end(); ++item) {
          const ItemStart start =
              item_start(grid, item, kTile, prepared.kept, output_strides, lhs_strides, rhs_strides);
          const size_t count = std::min(kTile, lane_length - start.first_lane);
          if (count == kTile) {
            fold_tile<true, SL, SR>(contraction, lhs + start.lhs, rhs + start.rhs, lhs_lane, rhs_lane, 0, walk, acc);
          } else {
            fold_tile<false, SL, SR>(contraction, lhs + start.lhs, rhs + start.rhs, lhs_lane, rhs_lane, count, walk,
                                     acc);
          }
          for (size_t t = 0; t < count; ++t) cells[static_cast<size_t>(start.output + static_cast<ptrdiff_t>(t) * out_lane)] = acc[t];
        }
      });
}

template <class Out, class C, class L, class R>
void evaluate_folds(const C& contraction, const Prepared<L, R>& prepared, base::NdArray<Out>& output) {
  if (output.size() == 0) return;
  const OutputGrid grid = output_grid(prepared.kept, kTile);
  const bool scalar = prepared.kept.empty();
  const LaneStep lhs = scalar ? LaneStep::Broadcast : lane_step(prepared.lhs.strides[grid.lane]);
  const LaneStep rhs = scalar ? LaneStep::Broadcast : lane_step(prepared.rhs.strides[grid.lane]);
  // One instance per pair of lane steps, chosen once per call.
  const auto with_rhs = [&]<LaneStep SL>() {
    switch (rhs) {
      case LaneStep::Broadcast: return fold_all<SL, LaneStep::Broadcast, Out>(contraction, prepared, output);
      case LaneStep::Unit: return fold_all<SL, LaneStep::Unit, Out>(contraction, prepared, output);
      case LaneStep::Strided: return fold_all<SL, LaneStep::Strided, Out>(contraction, prepared, output);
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
  const L* lhs = prepared.lhs.storage.elements().data();
  const R* rhs = prepared.rhs.storage.elements().data();
  const std::span<Out> cells = output.elements();
  if (cells.empty()) return;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, grid.items, grain_for(std::max<size_t>(lane_length, 1))),
                    [&](const tbb::blocked_range<size_t>& items) {
                      for (size_t item = items.begin(); item != items.end(); ++item) {
                        const ItemStart start =
                            item_start(grid, item, 1, prepared.kept, output_strides, lhs_strides, rhs_strides);
                        contraction(Chunk<L>{lhs + start.lhs, lhs_shape, lhs_chunk_strides},
                                    Chunk<R>{rhs + start.rhs, rhs_shape, rhs_chunk_strides},
                                    cells.subspan(static_cast<size_t>(start.output) * lane_length, lane_length));
                      }
                    });
}

template <class Out, class C, class L, class R>
void evaluate(const C& contraction, const Prepared<L, R>& prepared, base::NdArray<Out>& output) {
  if constexpr (FoldContraction<C, L, R>) {
    evaluate_folds(contraction, prepared, output);
  } else {
    evaluate_positions(contraction, prepared, 1, output);
  }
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
  const einsum_detail::Prepared<L, R> prepared = VL_TRY(einsum_detail::prepare(std::move(description)));
  base::NdArray<Out> output = base::NdArray<Out>::filled(prepared.kept).value();
  einsum_detail::evaluate(contraction, prepared, output);
  return output;
}

// The einsum with a lane of `lane_length` output elements per output position, all written
// by one call of the position contraction: the result has the output labels' extents and
// then `lane_length`.
template <class Out, class L, class R, class Contraction>
  requires PositionContraction<Contraction, L, R, Out>
base::Result<base::NdArray<Out>, base::Report> einsum_with_trailing_axis(Einsum<L, R> description,
                                                                         const Contraction& contraction,
                                                                         size_t lane_length) {
  const einsum_detail::Prepared<L, R> prepared = VL_TRY(einsum_detail::prepare(std::move(description)));
  base::NdDims shape = prepared.kept;
  shape.push_back(lane_length);
  base::NdArray<Out> output = base::NdArray<Out>::filled(shape).value();
  einsum_detail::evaluate_positions(contraction, prepared, lane_length, output);
  return output;
}

}  // namespace vod_izodo
