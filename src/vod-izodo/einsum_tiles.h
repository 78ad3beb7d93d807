// Einsum folds in register tiles. Where one operand (the moving one) moves along an output
// axis (the lane axis) along which the other stays, and stays itself along a second output
// axis (the row axis), a tile of rows x lanes output positions needs, per contracted
// position, one vector of the moving operand along the lanes and one value of the other
// operand per row. Both operands are first copied from their views into panels that hold
// those values in contraction order; then a small kernel folds each tile with its
// accumulators in registers, a chunk of contracted positions at a time, its sums stored
// between chunks. Every position is still folded alone and strictly in the contraction
// order: tiles only decide which positions are folded side by side.
//
// The kernels are built for AVX2 (vectors of 32 bytes) and for any x86-64 processor (16
// bytes), chosen once per call. Lane arithmetic is the scalar arithmetic and no operation is
// fused, so that both compute the same values.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/nd_array.h"
#include "vod-izodo/einsum_prepare.h"

namespace vod_izodo::einsum_detail {

// The output axes of the tiles, and which operand moves along the lanes.
struct TilePlan {
  size_t lane = kNoAxis;
  size_t row = kNoAxis;
  bool lhs_moves = false;
  friend bool operator==(const TilePlan&, const TilePlan&) = default;
};
// Among the output axes of extent 2 or more (`lhs_strides` and `rhs_strides` are the
// operands' strides along them), a lane axis along which exactly one operand moves and a
// row axis along which that operand stays: the longest lane axis, then the longest row
// axis, then the later lane axis. None when no pair of axes qualifies.
std::optional<TilePlan> tile_plan(std::span<const size_t> kept, std::span<const ptrdiff_t> lhs_strides,
                                  std::span<const ptrdiff_t> rhs_strides);

// The instruction sets the tiles are built for. pair_products multiplies 16-bit lanes and
// adds each pair of neighbouring products into one 32-bit lane, wrapping. The AVX2 one is
// inlined once its caller has been inlined into an AVX2 function (a function of the default
// target cannot inline it).
struct BaseIsa {
  static constexpr size_t kBytes = 16;
  [[gnu::always_inline]] static Lanes<int32_t, 16> pair_products(Lanes<int16_t, 16> a, Lanes<int16_t, 16> b) {
    return __builtin_ia32_pmaddwd128(a, b);
  }
};
struct Avx2Isa {
  static constexpr size_t kBytes = 32;
  __attribute__((target("avx2"))) static Lanes<int32_t, 32> pair_products(Lanes<int16_t, 32> a, Lanes<int16_t, 32> b) {
    return __builtin_ia32_pmaddwd256(a, b);
  }
};

// Lanes of a fold item, and its rows in panels of kRows.
inline constexpr size_t kTileLanes = 64;
inline constexpr size_t kRowPanels = 8;

// The vector of type To with the bits of `from` (of the same size).
template <class To, class From>
[[gnu::always_inline]] inline To same_bits(const From& from) {
  static_assert(sizeof(To) == sizeof(From));
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

// The accumulators of a kernel: every lane at `init` when `start`, else the sums stored
// row by row at `sums`.
template <class V, size_t kRows, size_t kVectors, class Acc>
[[gnu::always_inline]] inline void load_sums(V (&acc)[kRows][kVectors], bool start, Acc init, const Acc* sums) {
  constexpr size_t kPerVector = sizeof(V) / sizeof(Acc);
  const V initial = splat<V>(init);
  unrolled<kRows>([&](auto r) __attribute__((always_inline)) {
    unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
      if (start) {
        acc[r][v] = initial;
      } else {
        std::memcpy(&acc[r][v], sums + (r * kVectors + v) * kPerVector, sizeof(V));
      }
    });
  });
}

template <class C>
auto finite_form_of(const C& contraction) {
  if constexpr (FiniteForm<C>) {
    return FiniteFactors<C>{contraction};
  } else {
    return std::monostate{};
  }
}

// Tiles of a fold of C: panels hold the accumulator type, one contracted position per
// entry; the kernel folds kRows x kLanes positions.
template <class Isa, bool kLhsMovesArg, class C, class Acc>
struct FoldTiles {
  using Sum = Acc;
  using Packed = Acc;
  static constexpr bool kLhsMoves = kLhsMovesArg;
  // Panels are checked for infinities and NaNs, so that folds of finite panels use the
  // finite product.
  static constexpr bool kFiniteForm = FiniteForm<C>;
  static constexpr size_t kDepth = 1;
  static constexpr size_t kChunk = 256;  // entries folded before the next panels
  static constexpr size_t kRows = 6;
  static constexpr size_t kVectors = 2;
  static constexpr size_t kPerVector = Isa::kBytes / sizeof(Acc);
  static constexpr size_t kLanes = kVectors * kPerVector;

  const C& contraction;
  [[no_unique_address]] std::conditional_t<kFiniteForm, FiniteFactors<C>, std::monostate> finite =
      finite_form_of(contraction);

  Acc init() const { return static_cast<Acc>(contraction.init); }
  Packed pack_lhs(Acc value) const { return value; }
  Packed pack_rhs(Acc value) const { return value; }

  // Folds `entries` panel entries into the kRows x kLanes sums (row-major) at `sums`, or
  // from the initial value when `start`: `still` holds kRows values per entry, `moving`
  // kLanes.
  template <bool kFinite>
  [[gnu::always_inline]] void fold(const Packed* still, const Packed* moving, size_t entries, bool start,
                                   Acc* sums) const {
    using V = Lanes<Acc, Isa::kBytes>;
    const auto& folding = [&]() -> const auto& {
      if constexpr (kFinite) {
        return finite;
      } else {
        return contraction;
      }
    }();
    V acc[kRows][kVectors];
    load_sums(acc, start, init(), sums);
    for (size_t e = 0; e < entries; ++e) {
      V lanes[kVectors];
      unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
        std::memcpy(&lanes[v], moving + e * kLanes + v * kPerVector, sizeof(V));
      });
      unrolled<kRows>([&](auto r) __attribute__((always_inline)) {
        const V value = splat<V>(still[e * kRows + r]);
        unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
          if constexpr (kLhsMoves) {
            acc[r][v] = folding.combine(acc[r][v], folding.product(lanes[v], value));
          } else {
            acc[r][v] = folding.combine(acc[r][v], folding.product(value, lanes[v]));
          }
        });
      });
    }
    unrolled<kRows>([&](auto r) __attribute__((always_inline)) {
      unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
        std::memcpy(sums + r * kLanes + v * kPerVector, &acc[r][v], sizeof(V));
      });
    });
  }
};

// Tiles of a wrapping 32-bit sum of (a - lhs_zero_point) * (b - rhs_zero_point) whose
// shifted factors fit 16 bits: panels hold the shifted factors of two neighbouring
// contracted positions per entry, multiplied and added pairwise in one instruction. A
// wrapping integer sum is the same in any order of its terms, so that pairing changes no
// bit of it.
template <class Isa, bool kLhsMovesArg>
struct PairTiles {
  using Sum = uint32_t;
  using Packed = int16_t;
  static constexpr bool kLhsMoves = kLhsMovesArg;
  static constexpr bool kFiniteForm = false;
  static constexpr size_t kDepth = 2;
  static constexpr size_t kChunk = 256;  // entries folded before the next panels
  static constexpr size_t kRows = 6;
  static constexpr size_t kVectors = 2;
  static constexpr size_t kPerVector = Isa::kBytes / sizeof(uint32_t);
  static constexpr size_t kLanes = kVectors * kPerVector;

  int32_t init_value = 0;
  int32_t lhs_zero_point = 0;
  int32_t rhs_zero_point = 0;

  uint32_t init() const { return static_cast<uint32_t>(init_value); }
  Packed pack_lhs(uint32_t value) const { return shifted(value, lhs_zero_point); }
  Packed pack_rhs(uint32_t value) const { return shifted(value, rhs_zero_point); }

  template <bool kFinite>
  [[gnu::always_inline]] void fold(const Packed* still, const Packed* moving, size_t entries, bool start,
                                   uint32_t* sums) const {
    using V = Lanes<uint32_t, Isa::kBytes>;
    using Pairs = Lanes<int16_t, Isa::kBytes>;
    V acc[kRows][kVectors];
    load_sums(acc, start, init(), sums);
    for (size_t e = 0; e < entries; ++e) {
      Pairs lanes[kVectors];
      unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
        std::memcpy(&lanes[v], moving + (e * kLanes + v * kPerVector) * kDepth, sizeof(Pairs));
      });
      unrolled<kRows>([&](auto r) __attribute__((always_inline)) {
        uint32_t pair = 0;
        std::memcpy(&pair, still + (e * kRows + r) * kDepth, sizeof pair);
        const auto value = same_bits<Pairs>(splat<V>(pair));
        unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
          acc[r][v] += same_bits<V>(Isa::pair_products(value, lanes[v]));
        });
      });
    }
    unrolled<kRows>([&](auto r) __attribute__((always_inline)) {
      unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
        std::memcpy(sums + r * kLanes + v * kPerVector, &acc[r][v], sizeof(V));
      });
    });
  }

 private:
  static Packed shifted(uint32_t value, int32_t zero_point) {
    return static_cast<Packed>(static_cast<int32_t>(value - static_cast<uint32_t>(zero_point)));
  }
};

// Output positions of one fold item: a tile of kTileRows<P> x kTileLanes.
template <class P>
constexpr size_t kTileRows = P::kRows * kRowPanels;

// What the tiles of one call read and write. The outer positions (one position of every
// output axis but the lane and row axes) are taken in groups; for each outer position of a
// group, `still` holds the still operand's panels of kRows rows and `moving` the moving
// operand's panels of kLanes lanes, each with every contracted position.
template <class L, class R, class Packed, class Out>
struct TileJob {
  using Lhs = L;
  using Rhs = R;
  using Output = Out;
  const Aligned<L, R>& operands;
  Out* out;
  std::span<const ptrdiff_t> lhs_strides;
  std::span<const ptrdiff_t> rhs_strides;
  std::span<const ptrdiff_t> output_strides;
  // Items: outer positions x row tiles; outer positions x lane tiles; outer positions x row
  // tiles x lane tiles.
  OutputGrid still_grid;
  OutputGrid moving_grid;
  OutputGrid grid;
  // Panels per outer position.
  size_t row_panels = 0;
  size_t lane_panels = 0;
  // Contracted positions, panel entries (contracted positions per kDepth, rounded up) and
  // panel sizes.
  size_t steps = 0;
  size_t entries = 0;
  size_t still_size = 0;
  size_t moving_size = 0;
  Packed* still = nullptr;
  Packed* moving = nullptr;
  // Per block of the group: whether it is free of infinities and NaNs (kFiniteForm).
  uint8_t* finite = nullptr;
  // The group: its first outer position and its count of still blocks.
  size_t first_outer = 0;
  size_t still_blocks = 0;
};

// Copies `count` positions of the operand view `from`, whose first `kept` axes are output
// axes of extent 1 but `axis` of extent `count`, the others the contracted axes (`steps`
// positions), into consecutive panels of kWidth positions, `panel_size` apart: entry e of a
// panel holds contracted positions e * kDepth .. e * kDepth + kDepth - 1 of each of its
// positions, position by position. Positions past `count`, and contracted positions past
// the last, are zero. The elements are read into `scratch` position by position, or
// contracted position by contracted position where the positions lie closer together, and
// rearranged from there.
template <size_t kWidth, size_t kDepth, class Packed, class E, class Pack>
[[gnu::always_inline]] inline void pack_panels(Packed* panels, size_t panel_size, const base::NdView<E>& from,
                                               size_t kept, size_t axis, size_t count, size_t steps,
                                               std::vector<E>& scratch, const Pack& pack) {
  constexpr size_t kEntry = kWidth * kDepth;
  const size_t panel_count = (count + kWidth - 1) / kWidth;
  if (count % kWidth != 0 || steps % kDepth != 0) std::fill_n(panels, panel_count * panel_size, Packed{});
  scratch.resize(count * steps);
  const E* read = scratch.data();
  const std::span<const ptrdiff_t> strides = from.strides();
  if (count > 1 && strides.size() > kept && std::abs(strides[axis]) < std::abs(strides.back())) {
    base::NdDims order;
    for (size_t k = kept; k < strides.size(); ++k) order.push_back(k);
    for (size_t k = 0; k < kept; ++k) order.push_back(k);
    from.permute(order).value().copy_to(scratch);
    for (size_t step = 0; step < steps; ++step, read += count) {
      Packed* entry = panels + step / kDepth * kEntry + step % kDepth;
      for (size_t first = 0; first < count; first += kWidth, entry += panel_size) {
        const size_t width = std::min(kWidth, count - first);
        for (size_t i = 0; i < width; ++i) entry[i * kDepth] = pack(read[first + i]);
      }
    }
  } else {
    from.copy_to(scratch);
    for (size_t position = 0; position < count; ++position, read += steps) {
      Packed* lane = panels + position / kWidth * panel_size + position % kWidth * kDepth;
      for (size_t step = 0; step < steps; ++step) lane[step / kDepth * kEntry + step % kDepth] = pack(read[step]);
    }
  }
}

// The elements of `operand` at the output index `first`, with `count` positions along
// output axis `axis`.
template <class E>
base::NdView<E> panel_view(const EinsumOperand<E>& operand, std::span<const size_t> first, size_t axis, size_t count) {
  base::NdView<E> view = operand.view;
  for (size_t k = 0; k < first.size(); ++k) {
    view = view.slice(k, first[k], first[k] + (k == axis ? count : 1)).value();
  }
  return view;
}

enum class TilePhase : uint8_t { Pack, Fold, FoldFinite };

// Blocks [begin, end) of the group, a block being the panels of one fold item's rows or
// lanes: the still blocks, then the moving ones.
template <class P, class Job>
[[gnu::always_inline]] inline void pack_blocks(const P& tiles, const Job& job, size_t begin, size_t end) {
  using Acc = typename P::Sum;
  std::vector<typename Job::Lhs> lhs_scratch;
  std::vector<typename Job::Rhs> rhs_scratch;
  const size_t kept = job.operands.kept.size();
  for (size_t block = begin; block != end; ++block) {
    const bool still = block < job.still_blocks;
    const size_t index = still ? block : block - job.still_blocks;
    const OutputGrid& grid = still ? job.still_grid : job.moving_grid;
    const size_t blocks = grid.row_tiles * grid.lane_tiles;
    const ItemPosition at = item_position(grid, job.first_outer * blocks + index, job.operands.kept);
    const size_t axis = still ? grid.row : grid.lane;
    const size_t count = still ? at.rows : at.lanes;
    // The first panel of the block.
    const size_t panel = index / blocks * (still ? job.row_panels : job.lane_panels) +
                         index % blocks * (still ? kRowPanels : kTileLanes / P::kLanes);
    const size_t panel_size = still ? job.still_size : job.moving_size;
    typename P::Packed* to = (still ? job.still : job.moving) + panel * panel_size;
    const auto pack_from = [&](const auto& operand, auto& scratch, const auto& pack) __attribute__((always_inline)) {
      const auto view = panel_view(operand, at.index, axis, count);
      if (still) {
        pack_panels<P::kRows, P::kDepth>(to, panel_size, view, kept, axis, count, job.steps, scratch, pack);
      } else {
        pack_panels<P::kLanes, P::kDepth>(to, panel_size, view, kept, axis, count, job.steps, scratch, pack);
      }
    };
    if (still != P::kLhsMoves) {
      pack_from(job.operands.lhs, lhs_scratch,
                [&](auto element) __attribute__((always_inline)) { return tiles.pack_lhs(static_cast<Acc>(element)); });
    } else {
      pack_from(job.operands.rhs, rhs_scratch,
                [&](auto element) __attribute__((always_inline)) { return tiles.pack_rhs(static_cast<Acc>(element)); });
    }
    if constexpr (P::kFiniteForm) {
      const size_t width = still ? P::kRows : P::kLanes;
      job.finite[block] = all_finite({to, (count + width - 1) / width * panel_size}) ? 1 : 0;
    }
  }
}

// Fold items [begin, end) of the group: every tile of kRows x kLanes positions folds its
// panels chunk by chunk, its sums kept between chunks.
template <bool kFinite, class P, class Job>
[[gnu::always_inline]] inline void fold_tiles(const P& tiles, const Job& job, size_t begin, size_t end) {
  using Sum = typename P::Sum;
  using Out = typename Job::Output;
  constexpr size_t kTile = P::kRows * P::kLanes;
  constexpr size_t kLanePanels = kTileLanes / P::kLanes;
  static_assert(kTileLanes % P::kLanes == 0);
  Sum sums[kTileRows<P> * kTileLanes];
  const OutputGrid& grid = job.grid;
  const ptrdiff_t out_row = job.output_strides[grid.row];
  const ptrdiff_t out_lane = job.output_strides[grid.lane];
  for (size_t item = begin; item != end; ++item) {
    const ItemStart start =
        item_start(grid, item, job.operands.kept, job.output_strides, job.lhs_strides, job.rhs_strides);
    const size_t lane_tile = item % grid.lane_tiles;
    const size_t row_tile = item / grid.lane_tiles % grid.row_tiles;
    const size_t outer = item / grid.lane_tiles / grid.row_tiles - job.first_outer;
    const auto* still = job.still + (outer * job.row_panels + row_tile * kRowPanels) * job.still_size;
    const auto* moving = job.moving + (outer * job.lane_panels + lane_tile * kLanePanels) * job.moving_size;
    const size_t row_panels = (start.rows + P::kRows - 1) / P::kRows;
    const size_t lane_panels = (start.lanes + P::kLanes - 1) / P::kLanes;
    // Without contracted positions every sum is the initial value.
    const size_t entries = std::max<size_t>(job.entries, 1);
    for (size_t first = 0; first < entries; first += P::kChunk) {
      const size_t chunk = std::min(P::kChunk, job.entries - std::min(first, job.entries));
      for (size_t lp = 0; lp < lane_panels; ++lp) {
        for (size_t rp = 0; rp < row_panels; ++rp) {
          tiles.template fold<kFinite>(still + rp * job.still_size + first * P::kRows * P::kDepth,
                                       moving + lp * job.moving_size + first * P::kLanes * P::kDepth, chunk, first == 0,
                                       sums + (rp * lane_panels + lp) * kTile);
        }
      }
    }
    Out* out = job.out + start.output;
    for (size_t r = 0; r < start.rows; ++r) {
      const Sum* row = sums + r / P::kRows * lane_panels * kTile + r % P::kRows * P::kLanes;
      Out* to = out + static_cast<ptrdiff_t>(r) * out_row;
      for (size_t lp = 0; lp < lane_panels; ++lp) {
        const size_t lanes = std::min(P::kLanes, start.lanes - lp * P::kLanes);
        const Sum* from = row + lp * kTile;
        Out* at = to + static_cast<ptrdiff_t>(lp * P::kLanes) * out_lane;
        if (out_lane == 1) {
          for (size_t c = 0; c < lanes; ++c) at[c] = static_cast<Out>(from[c]);
        } else {
          for (size_t c = 0; c < lanes; ++c) at[static_cast<ptrdiff_t>(c) * out_lane] = static_cast<Out>(from[c]);
        }
      }
    }
  }
}

template <class P, class Job>
[[gnu::always_inline]] inline void tile_phase(const P& tiles, const Job& job, TilePhase phase, size_t begin,
                                              size_t end) {
  switch (phase) {
    case TilePhase::Pack: return pack_blocks(tiles, job, begin, end);
    case TilePhase::Fold: return fold_tiles<false>(tiles, job, begin, end);
    case TilePhase::FoldFinite:
      // Workers may run with another float environment than the caller's.
      if constexpr (P::kFiniteForm) {
        if (default_float_environment()) return fold_tiles<true>(tiles, job, begin, end);
      }
      return fold_tiles<false>(tiles, job, begin, end);
  }
}

template <class P, class Job>
__attribute__((target("avx2"))) void tile_phase_avx2(const P& tiles, const Job& job, TilePhase phase, size_t begin,
                                                     size_t end) {
  tile_phase(tiles, job, phase, begin, end);
}

template <class P, class Job>
void tile_phase_base(const P& tiles, const Job& job, TilePhase phase, size_t begin, size_t end) {
  tile_phase(tiles, job, phase, begin, end);
}

enum class TileIsa : uint8_t { Base, Avx2 };
// AVX2 where the processor has it.
TileIsa tile_isa();

struct TileOptions {
  TileIsa isa = tile_isa();
  // The panels of a group of outer positions take at most about this many bytes (those of
  // one outer position at least).
  size_t panel_bytes = size_t{32} << 20;
};

// The fold in tiles along `plan`; make.template operator()<Isa, kLhsMoves>() gives the
// tiles of an instruction set and a moving operand.
template <class Out, class L, class R, class Make>
void evaluate_tiles(const Aligned<L, R>& operands, const TilePlan& plan, base::NdArray<Out>& output,
                    const TileOptions& options, const Make& make) {
  const size_t kept_rank = operands.kept.size();
  const base::NdStrides output_strides = base::row_major_strides(operands.kept);
  const auto run = [&]<class Isa, bool kLhsMoves>() {
    const auto tiles = make.template operator()<Isa, kLhsMoves>();
    using P = std::remove_const_t<decltype(tiles)>;
    using Packed = typename P::Packed;
    const size_t lanes = operands.kept[plan.lane];
    const size_t rows = operands.kept[plan.row];
    size_t steps = 1;
    for (const size_t extent : operands.contracted) steps *= extent;
    TileJob<L, R, Packed, Out> job{operands,
                                   output.elements().data(),
                                   operands.lhs.view.strides().first(kept_rank),
                                   operands.rhs.view.strides().first(kept_rank),
                                   output_strides,
                                   output_grid(operands.kept, plan.lane, lanes, plan.row, kTileRows<P>),
                                   output_grid(operands.kept, plan.lane, kTileLanes, plan.row, rows),
                                   output_grid(operands.kept, plan.lane, kTileLanes, plan.row, kTileRows<P>)};
    job.row_panels = (rows + P::kRows - 1) / P::kRows;
    job.lane_panels = (lanes + P::kLanes - 1) / P::kLanes;
    job.steps = steps;
    job.entries = (steps + P::kDepth - 1) / P::kDepth;
    job.still_size = job.entries * P::kRows * P::kDepth;
    job.moving_size = job.entries * P::kLanes * P::kDepth;
    const size_t tiles_per_outer = job.grid.row_tiles * job.grid.lane_tiles;
    const size_t outers = job.grid.items / tiles_per_outer;
    const size_t outer_bytes =
        std::max<size_t>((job.row_panels * job.still_size + job.lane_panels * job.moving_size) * sizeof(Packed), 1);
    const size_t group = std::clamp<size_t>(options.panel_bytes / outer_bytes, 1, outers);
    const size_t still_count = group * job.row_panels * job.still_size;
    const auto memory =
        std::make_unique_for_overwrite<Packed[]>(still_count + group * job.lane_panels * job.moving_size);
    const size_t blocks_per_outer = job.grid.row_tiles + job.grid.lane_tiles;
    std::vector<uint8_t> finite(P::kFiniteForm ? group * blocks_per_outer : 0);
    job.still = memory.get();
    job.moving = memory.get() + still_count;
    job.finite = finite.data();
    const auto phase = [&](TilePhase step, size_t begin, size_t end, size_t work) {
      tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain_for(work)),
                        [&](const tbb::blocked_range<size_t>& range) {
                          if constexpr (std::is_same_v<Isa, Avx2Isa>) {
                            tile_phase_avx2(tiles, job, step, range.begin(), range.end());
                          } else {
                            tile_phase_base(tiles, job, step, range.begin(), range.end());
                          }
                        });
    };
    const size_t work = std::max<size_t>(steps, 1);
    for (size_t first = 0; first < outers; first += group) {
      const size_t count = std::min(group, outers - first);
      const size_t blocks = count * blocks_per_outer;
      job.first_outer = first;
      job.still_blocks = count * job.grid.row_tiles;
      phase(TilePhase::Pack, 0, blocks, work * kTileLanes);
      const bool finite_blocks =
          P::kFiniteForm && std::all_of(finite.begin(), finite.begin() + static_cast<ptrdiff_t>(blocks),
                                        [](uint8_t flag) { return flag != 0; });
      phase(finite_blocks ? TilePhase::FoldFinite : TilePhase::Fold, first * tiles_per_outer,
            (first + count) * tiles_per_outer, work * kTileLanes * kTileRows<P>);
    }
  };
  if (options.isa == TileIsa::Avx2) {
    plan.lhs_moves ? run.template operator()<Avx2Isa, true>() : run.template operator()<Avx2Isa, false>();
  } else {
    plan.lhs_moves ? run.template operator()<BaseIsa, true>() : run.template operator()<BaseIsa, false>();
  }
}

}  // namespace vod_izodo::einsum_detail
