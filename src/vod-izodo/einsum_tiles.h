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
// bytes), chosen once per call; where the processor has AVX-512, the f32 sums of panels free
// of infinities and NaNs fold in vectors of 64 bytes over the AVX2 panels. Lane arithmetic
// is the scalar arithmetic and no operation is fused, so that all compute the same values.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/nd_array.h"
#include "vod-izodo/einsum_prepare.h"
#include "vod-izodo/float_environment.h"
#include "vod-izodo/indexer.h"
#include "vod-izodo/parallel_chunks.h"
#include "vod-izodo/vector_isa.h"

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
// row axis along which that operand stays: the longest lane axis up to the lanes of a fold
// item (kTileLanes), then the output's last axis, along which the folds write their lanes
// side by side, then the longest lane axis, the longest row axis and the later lane axis.
// None when no pair of axes qualifies.
std::optional<TilePlan> tile_plan(std::span<const size_t> kept, std::span<const ptrdiff_t> lhs_strides,
                                  std::span<const ptrdiff_t> rhs_strides);

// The instruction sets the tiles are built for. pair_products multiplies 16-bit lanes and
// adds each pair of neighbouring products into one 32-bit lane, wrapping. The AVX2 one is
// inlined once its caller has been inlined into an AVX2 function (a function of the default
// target cannot inline it), and only AVX2 functions call it: functions built for different
// processors pass 32-byte vectors in different places.
struct BaseIsa {
  static constexpr size_t kBytes = 16;
  [[gnu::always_inline]] static Lanes<int32_t, 16> pair_products(Lanes<int16_t, 16> a, Lanes<int16_t, 16> b) {
    return __builtin_ia32_pmaddwd128(a, b);
  }
};
struct Avx2Isa {
  static constexpr size_t kBytes = 32;
#if defined(__clang__)
  // Clang refuses 32-byte vectors passed from a function of the default target to one built
  // for AVX2, which the unoptimised lambdas of the tiles would do: there the two 16-byte
  // halves, with the same values, inlined into every caller (an AVX2 caller passes the vectors
  // in other registers than a call to the default target expects).
  [[gnu::always_inline]] static Lanes<int32_t, 32> pair_products(Lanes<int16_t, 32> a, Lanes<int16_t, 32> b) {
    Lanes<int16_t, 16> half_a[2];
    Lanes<int16_t, 16> half_b[2];
    std::memcpy(half_a, &a, sizeof a);
    std::memcpy(half_b, &b, sizeof b);
    const Lanes<int32_t, 16> products[2] = {__builtin_ia32_pmaddwd128(half_a[0], half_b[0]),
                                            __builtin_ia32_pmaddwd128(half_a[1], half_b[1])};
    Lanes<int32_t, 32> out;
    std::memcpy(&out, products, sizeof out);
    return out;
  }
#else
  __attribute__((target("avx2"))) static Lanes<int32_t, 32> pair_products(Lanes<int16_t, 32> a, Lanes<int16_t, 32> b) {
    return __builtin_ia32_pmaddwd256(a, b);
  }
#endif
};

// AVX-512: one 64-byte vector covers the lanes of the AVX2 kernel's two, so that its kernel
// folds the AVX2 panels. It folds only the f32 sums of finite panels, whose bits do not
// depend on the order of a sum's operands: a finite product is never NaN, so that a sum has
// at most one NaN operand (the accumulator), whose NaN it keeps in either order. Where a sum
// meets two NaNs, the NaN it keeps is the first operand's, and only the AVX2 kernel is known
// to be built with the accumulator first.
struct Avx512Isa {
  static constexpr size_t kBytes = 64;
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
// row by row at `sums`, rows `row_stride` apart.
template <class V, size_t kRows, size_t kVectors, class Acc>
[[gnu::always_inline]] inline void load_sums(V (&acc)[kRows][kVectors], bool start, Acc init, const Acc* sums,
                                             ptrdiff_t row_stride) {
  constexpr size_t kPerVector = sizeof(V) / sizeof(Acc);
  const V initial = splat<V>(init);
  unrolled<kRows>([&](auto r) __attribute__((always_inline)) {
    unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
      if (start) {
        acc[r][v] = initial;
      } else {
        std::memcpy(&acc[r][v], sums + static_cast<ptrdiff_t>(r) * row_stride + v * kPerVector, sizeof(V));
      }
    });
  });
}

// Panel entries of the accumulator type: each element converted to it.
template <class Acc>
struct AccumulatorPack {
  template <class E>
  VL_EINSUM_INLINE Acc operator()(E element) const {
    return static_cast<Acc>(element);
  }
};

// Panel entries of 16 bits: each element converted to a 32-bit word, minus the zero point.
struct ShiftedPack {
  int32_t zero_point = 0;
  template <class E>
  VL_EINSUM_INLINE int16_t operator()(E element) const {
    return static_cast<int16_t>(
        static_cast<int32_t>(static_cast<uint32_t>(element) - static_cast<uint32_t>(zero_point)));
  }
};

// The still values of a kernel's entries: packed, kRows per entry, or read in place from
// kRows rows of the operand whose contracted positions lie one after the other.
template <class T, size_t kRows>
struct PackedStill {
  const T* at = nullptr;
  [[gnu::always_inline]] T operator()(size_t entry, size_t row) const { return at[entry * kRows + row]; }
  [[gnu::always_inline]] void prefetch(size_t entry) const { __builtin_prefetch(at + entry * kRows); }
};
template <class T, size_t kRows>
struct RowsStill {
  const std::byte* rows[kRows] = {};
  [[gnu::always_inline]] T operator()(size_t entry, size_t row) const {
    T value;
    std::memcpy(&value, rows[row] + entry * sizeof(T), sizeof value);
    return value;
  }
  // Rows read along in place are fetched ahead by the processor itself.
  [[gnu::always_inline]] void prefetch(size_t) const {}
};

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
template <class IsaArg, bool kLhsMovesArg, class C, class Acc>
struct FoldTiles {
  using Isa = IsaArg;
  using Sum = Acc;
  using Packed = Acc;
  static constexpr bool kLhsMoves = kLhsMovesArg;
  // Panels are checked for infinities and NaNs, so that folds of finite panels use the
  // finite product.
  static constexpr bool kFiniteForm = FiniteForm<C>;
  static constexpr size_t kDepth = 1;
  static constexpr size_t kChunk = 256;  // entries folded before the next panels
  static constexpr size_t kRows = 6;
  static constexpr size_t kVectors = std::is_same_v<Isa, Avx512Isa> ? 1 : 2;
  static constexpr size_t kPerVector = Isa::kBytes / sizeof(Acc);
  static constexpr size_t kLanes = kVectors * kPerVector;
  // Entries ahead of the fold whose panel lines are fetched early: a cache line of still
  // entries holds fewer of them than one of moving entries.
  static constexpr size_t kMovingAhead = 8;
  static constexpr size_t kStillAhead = 32;
  // A panel's first rows fold alone where the rows after them lie past the operand's.
  static constexpr size_t kFirstRows = 4;

  const C& contraction;
  [[no_unique_address]] std::conditional_t<kFiniteForm, FiniteFactors<C>, std::monostate> finite =
      finite_form_of(contraction);

  Acc init() const { return static_cast<Acc>(contraction.init); }
  AccumulatorPack<Acc> lhs_pack() const { return {}; }
  AccumulatorPack<Acc> rhs_pack() const { return {}; }

  // Folds `entries` panel entries into the kRows x kLanes sums at `sums` (rows `row_stride`
  // apart, lanes side by side), or from the initial value when `start`: `still` gives kRows
  // values per entry, `moving` holds kLanes. Only the first kUsedRows rows are folded and
  // stored (a panel's last rows past the operand's hold nothing to fold).
  template <bool kFinite, size_t kUsedRows = kRows, class Still>
  [[gnu::always_inline]] void fold(const Still& still, const Packed* moving, size_t entries, bool start, Acc* sums,
                                   ptrdiff_t row_stride) const {
    using V = Lanes<Acc, Isa::kBytes>;
    const auto& folding = [&]() -> const auto& {
      if constexpr (kFinite) {
        return finite;
      } else {
        return contraction;
      }
    }();
    static_assert(kUsedRows <= kRows);
    V acc[kUsedRows][kVectors];
    load_sums(acc, start, init(), sums, row_stride);
    const auto entry = [&](size_t e) __attribute__((always_inline)) {
      // The AVX-512 kernel folds faster than the processor fetches the panels ahead of it
      // on its own.
      if constexpr (std::is_same_v<Isa, Avx512Isa>) {
        if (e + kStillAhead < entries) {
          __builtin_prefetch(moving + (e + kMovingAhead) * kLanes);
          still.prefetch(e + kStillAhead);
        }
      }
      V lanes[kVectors];
      unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
        std::memcpy(&lanes[v], moving + e * kLanes + v * kPerVector, sizeof(V));
      });
      unrolled<kUsedRows>([&](auto r) __attribute__((always_inline)) {
        const V value = splat<V>(still(e, r));
        unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
          if constexpr (kLhsMoves) {
            acc[r][v] = folding.combine(acc[r][v], folding.product(lanes[v], value));
          } else {
            acc[r][v] = folding.combine(acc[r][v], folding.product(value, lanes[v]));
          }
        });
      });
    };
    // The finite f32 sums of the AVX2 kernel take four entries a round: the loop's own
    // instructions take dispatch slots that the multiplies and adds need (four measured
    // faster than one, eight no faster than four). The others, one.
    if constexpr (kFinite && std::is_same_v<Isa, Avx2Isa>) {
#pragma GCC unroll 4
      for (size_t e = 0; e < entries; ++e) entry(e);
    } else {
      for (size_t e = 0; e < entries; ++e) entry(e);
    }
    unrolled<kUsedRows>([&](auto r) __attribute__((always_inline)) {
      unrolled<kVectors>([&](auto v) __attribute__((always_inline)) {
        std::memcpy(sums + static_cast<ptrdiff_t>(r) * row_stride + v * kPerVector, &acc[r][v], sizeof(V));
      });
    });
  }
};

// Tiles of a wrapping 32-bit sum of (a - lhs_zero_point) * (b - rhs_zero_point) whose
// shifted factors fit 16 bits: panels hold the shifted factors of two neighbouring
// contracted positions per entry, multiplied and added pairwise in one instruction. A
// wrapping integer sum is the same in any order of its terms, so that pairing changes no
// bit of it.
template <class IsaArg, bool kLhsMovesArg>
struct PairTiles {
  using Isa = IsaArg;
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
  ShiftedPack lhs_pack() const { return {lhs_zero_point}; }
  ShiftedPack rhs_pack() const { return {rhs_zero_point}; }

  template <bool kFinite>
  [[gnu::always_inline]] void fold(const PackedStill<Packed, kRows>& packed, const Packed* moving, size_t entries,
                                   bool start, uint32_t* sums, ptrdiff_t row_stride) const {
    const Packed* still = packed.at;
    using V = Lanes<uint32_t, Isa::kBytes>;
    using Pairs = Lanes<int16_t, Isa::kBytes>;
    V acc[kRows][kVectors];
    load_sums(acc, start, init(), sums, row_stride);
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
        std::memcpy(sums + static_cast<ptrdiff_t>(r) * row_stride + v * kPerVector, &acc[r][v], sizeof(V));
      });
    });
  }
};

// Output positions of one fold item: a tile of kTileRows<P> x kTileLanes.
template <class P>
constexpr size_t kTileRows = P::kRows * kRowPanels;

// What the packing of a kind of tiles needs to know of it: the positions of a still panel
// (rows) and of a moving panel (lanes), the contracted positions per entry, which operand
// moves, and whether panels of floats are checked for infinities and NaNs.
struct PanelForm {
  size_t rows = 0;
  size_t lanes = 0;
  size_t depth = 1;
  bool lhs_moves = false;
  bool check_finite = false;
  friend constexpr bool operator==(const PanelForm&, const PanelForm&) = default;
};

template <class P>
constexpr PanelForm panel_form() {
  return {P::kRows, P::kLanes, P::kDepth, P::kLhsMoves, P::kFiniteForm};
}

// How the tiles of one call cover the output. The outer positions (one position of every
// output axis but the lane and row axes) are taken in groups; for each outer position of a
// group, the still operand has panels of `rows` rows and the moving operand panels of
// `lanes` lanes, each with every contracted position.
struct TileLayout {
  // Items: outer positions x row tiles; outer positions x lane tiles; outer positions x row
  // tiles x lane tiles.
  OutputGrid still_grid;
  OutputGrid moving_grid;
  OutputGrid grid;
  // Panels per outer position.
  size_t row_panels = 0;
  size_t lane_panels = 0;
  // Contracted positions, panel entries (contracted positions per depth, rounded up) and
  // panel sizes.
  size_t steps = 0;
  size_t entries = 0;
  size_t still_size = 0;
  size_t moving_size = 0;
  // Panel values between one moving panel's entries and the next panel's (zeros): panels a
  // multiple of a page apart would put a row's writes to each panel into the same cache sets.
  static constexpr size_t kPanelGap = 16;
  // Fold items per outer position, outer positions, outer positions per group (their
  // panels take about `panel_bytes`, those of one outer position at least), and blocks
  // (still, then moving) per outer position.
  size_t tiles_per_outer = 0;
  size_t outers = 0;
  size_t group = 0;
  size_t blocks_per_outer = 0;
  // The current group: its first outer position and its count of still blocks.
  size_t first_outer = 0;
  size_t still_blocks = 0;
  // The first still panel of the group that the still memory holds (those before it are not
  // held): 0 where it holds the group's, else the first of the row tile being folded.
  size_t still_from = 0;
};
// The layout for the output and contracted sizes `kept` and `contracted`, along `plan`, of
// panels of `form` with entries of `entry_bytes`.
TileLayout tile_layout(std::span<const size_t> kept, std::span<const size_t> contracted, const TilePlan& plan,
                       const PanelForm& form, size_t entry_bytes, size_t panel_bytes);

// What the tiles of one call read and write but the operands: `kept` are the output sizes,
// `still` holds the panels of the still operand for the outer positions of the current
// group, `moving` those of the moving operand. The folds see only this, so that they are
// built once per kind of tiles and output type, whatever the operands' element types.
template <class PackedEntry, class Out>
struct TilePanels : TileLayout {
  using Packed = PackedEntry;
  using Output = Out;
  std::span<const size_t> kept;
  Out* out = nullptr;
  std::span<const ptrdiff_t> lhs_strides;
  std::span<const ptrdiff_t> rhs_strides;
  std::span<const ptrdiff_t> output_strides;
  Packed* still = nullptr;
  Packed* moving = nullptr;
  // Where the still operand is read in place rather than packed: the bytes of its element at
  // the output index 0, and its stride along the row axis (`still` is then unused).
  const std::byte* still_in_place = nullptr;
  ptrdiff_t still_row_stride = 0;
  // Where each worker packs the moving blocks of its own items (TilePhase::PackAndFold): the
  // job's number, and per still block whether it was checked: 0 not yet, 1 finite, 2 not.
  uint64_t id = 0;
  std::atomic<uint8_t>* still_checked = nullptr;
  // Per block of the group: whether it is free of infinities and NaNs (kFiniteForm).
  uint8_t* finite = nullptr;
};

// The panels with the operands they are packed from.
template <class L, class R, class PackedEntry, class Out>
struct TileJob : TilePanels<PackedEntry, Out> {
  using Lhs = L;
  using Rhs = R;
  const Aligned<L, R>& operands;
};

// Rows [0, rows) of `steps` consecutive words each, row r at `from` + r x `row_stride`, into
// `steps` panel entries of `width` words (rows <= width): entry s holds word s of each row, in
// row order, and 0 in its last width - rows words. Returns whether a copied word has every
// exponent bit set (an f32 infinity or NaN). The transposition of a panel whose positions lie
// apart and whose contracted positions are one run of unit stride (einsum_tiles.cpp).
bool transpose_rows_into_panel(const uint32_t* from, ptrdiff_t row_stride, size_t rows, size_t steps, size_t width,
                               uint32_t* panel);

// Rows [0, steps) of `filled` consecutive words each, row s at `from` + s x `step_stride`, into
// `steps` panel entries of `width` words (filled <= width): entry s holds row s, its last
// width - filled words left as they are. Returns whether a copied word has every exponent bit
// set (an f32 infinity or NaN). The copy of a panel whose positions lie one after the other
// (einsum_tiles.cpp).
bool copy_rows_into_panel(const uint32_t* from, ptrdiff_t step_stride, size_t steps, size_t filled, size_t width,
                          uint32_t* panel);

// The same for `filled` words of each row across ceil(filled / width) panels, `panel_size`
// words apart, a row at a time (the rows read one after another where they are the operand's
// whole rows), where the width is 16 (a short last panel on its own); else panel by panel.
bool copy_rows_into_panels(const uint32_t* from, ptrdiff_t step_stride, size_t steps, size_t filled, size_t width,
                           size_t panel_size, uint32_t* panels);

// Whether pack_panels copies elements of E into panels of Packed word for word with `pack`:
// 32-bit elements kept as they are, floats as floats and integers as integers.
template <class E, class Packed, class Pack>
inline constexpr bool kCopiesWords =
    sizeof(E) == 4 && sizeof(Packed) == 4 && std::is_same_v<Pack, AccumulatorPack<Packed>> &&
    std::is_floating_point_v<E> == std::is_floating_point_v<Packed>;

// The elements of `view` at the output index `first` (its first first.size() axes), with
// `count` positions along output axis `axis`.
template <class E>
base::NdView<E> panel_view(const base::NdView<E>& view, std::span<const size_t> first, size_t axis, size_t count) {
  base::NdView<E> panel = view;
  for (size_t k = 0; k < first.size(); ++k) {
    panel = panel.slice(k, first[k], first[k] + (k == axis ? count : 1)).value();
  }
  return panel;
}

// Copies `count` positions of the operand view `operand` from the output index `index` on
// (panel_view's elements: its first `kept` axes are output axes, of which `axis` takes
// `count` positions and the others one, the others the contracted axes, `steps` positions),
// into consecutive panels of `width` positions, `panel_size` apart: entry e of a
// panel holds contracted positions e * depth .. e * depth + depth - 1 of each of its
// positions, position by position. Positions past `count`, and contracted positions past
// the last, are zero. Where the contracted axes are one run of one stride, as in a matrix
// product, the elements are read straight from the view, along whichever of the positions
// and the run lies closer together; otherwise they are read into `scratch` position by
// position, or contracted position by contracted position where the positions lie closer
// together, and rearranged from there. Width and depth are constants of the tiles: where
// the build optimises, every call is inlined with them, as if they were template arguments.
// With `check_finite`, returns whether no packed f32 is infinite or NaN (else true).
template <class Packed, class E, class Pack>
VL_EINSUM_INLINE inline bool pack_panels(Packed* panels, size_t panel_size, size_t width, size_t depth,
                                         const base::NdView<E>& operand, std::span<const size_t> index, size_t kept,
                                         size_t axis, size_t count, size_t steps, std::vector<E>& scratch,
                                         const Pack& pack, bool check_finite) {
  const size_t entry_size = width * depth;
  const size_t panel_count = (count + width - 1) / width;
  if (steps % depth != 0) {
    std::fill_n(panels, panel_count * panel_size, Packed{});
  } else {
    // Positions past `count` lie in the last panel only; the words after each whole panel's
    // entries (TileLayout::kPanelGap) hold zeros.
    const size_t whole = count / width;
    if (whole != panel_count) std::fill_n(panels + whole * panel_size, panel_size, Packed{});
    if (const size_t used = steps / depth * entry_size; used < panel_size) {
      for (size_t p = 0; p < whole; ++p)
        std::fill(panels + p * panel_size + used, panels + (p + 1) * panel_size, Packed{});
    }
  }
  // The panel's strides are the operand's: its elements are read from the offset of `index`
  // on, without a view of their own.
  const std::span<const ptrdiff_t> strides = operand.strides();
  if (const auto [run, run_strides] = coalesce_axes(operand.shape().subspan(kept), strides.subspan(kept));
      run.size() <= 1) {
    const ptrdiff_t position_stride = count > 1 ? strides[axis] : 0;
    const ptrdiff_t step_stride = run.empty() ? 0 : run_strides[0];
    ptrdiff_t origin = operand.layout().offset;
    for (size_t k = 0; k < index.size(); ++k) origin += static_cast<ptrdiff_t>(index[k]) * strides[k];
    const auto* bytes = operand.base_bytes() + origin * static_cast<ptrdiff_t>(sizeof(E));
    const auto read = [&](ptrdiff_t offset) VL_EINSUM_INLINE {
      E element;
      std::memcpy(&element, bytes + offset * static_cast<ptrdiff_t>(sizeof(E)), sizeof(E));
      return pack(element);
    };
    // Infinities and NaNs have every exponent bit set.
    uint32_t special = 0;
    const auto seen = [&](Packed value) VL_EINSUM_INLINE {
      if constexpr (std::is_same_v<Packed, float>) {
        special |= static_cast<uint32_t>((std::bit_cast<uint32_t>(value) & 0x7f800000U) == 0x7f800000U);
      }
    };
    // Unit strides get loops of their own, which the compiler vectorises.
    const auto along = [&](ptrdiff_t stride, auto&& visit) VL_EINSUM_INLINE {
      if (stride == 1) {
        visit(std::integral_constant<ptrdiff_t, 1>());
      } else {
        visit(stride);
      }
    };
    if (kCopiesWords<E, Packed, Pack> && depth == 1 && position_stride == 1) {
      const bool seen_special = copy_rows_into_panels(reinterpret_cast<const uint32_t*>(bytes), step_stride, steps,
                                                      count, width, panel_size, reinterpret_cast<uint32_t*>(panels));
      return !(std::is_same_v<Packed, float> && check_finite && seen_special);
    }
    for (size_t first = 0; first < count; first += width) {
      Packed* panel = panels + first / width * panel_size;
      const size_t filled = std::min(width, count - first);
      const ptrdiff_t start = static_cast<ptrdiff_t>(first) * position_stride;
      if (std::abs(position_stride) <= std::abs(step_stride)) {
        along(position_stride, [&](auto stride) VL_EINSUM_INLINE {
          for (size_t step = 0; step < steps; ++step) {
            Packed* entry = panel + step / depth * entry_size + step % depth;
            const ptrdiff_t at = start + static_cast<ptrdiff_t>(step) * step_stride;
            for (size_t i = 0; i < filled; ++i) entry[i * depth] = read(at + static_cast<ptrdiff_t>(i) * stride);
          }
        });
        // Apart from the copy, so that it stays one vector loop without a reduction per step.
        if constexpr (std::is_same_v<Packed, float>) {
          if (check_finite && !all_finite({panel, panel_size})) special = 1;
        }
      } else if (kCopiesWords<E, Packed, Pack> && depth == 1 && step_stride == 1) {
        const bool seen_special =
            transpose_rows_into_panel(reinterpret_cast<const uint32_t*>(bytes) + start, position_stride, filled, steps,
                                      width, reinterpret_cast<uint32_t*>(panel));
        if (std::is_same_v<Packed, float> && check_finite && seen_special) special = 1;
      } else {
        along(step_stride, [&](auto stride) VL_EINSUM_INLINE {
          for (size_t i = 0; i < filled; ++i) {
            Packed* lane = panel + i * depth;
            const ptrdiff_t at = start + static_cast<ptrdiff_t>(i) * position_stride;
            for (size_t step = 0; step < steps; ++step) {
              lane[step / depth * entry_size + step % depth] = read(at + static_cast<ptrdiff_t>(step) * stride);
            }
            // Apart from the copy, whose stores are scattered, so that it stays one vector loop.
            if (check_finite) {
              for (size_t step = 0; step < steps; ++step) seen(read(at + static_cast<ptrdiff_t>(step) * stride));
            }
          }
        });
      }
    }
    return special == 0;
  }
  const base::NdView<E> from = panel_view(operand, index, axis, count);
  scratch.resize(count * steps);
  const E* read = scratch.data();
  if (count > 1 && strides.size() > kept && std::abs(strides[axis]) < std::abs(strides.back())) {
    base::NdDims order;
    for (size_t k = kept; k < strides.size(); ++k) order.push_back(k);
    for (size_t k = 0; k < kept; ++k) order.push_back(k);
    from.permute(order).value().copy_to(scratch);
    for (size_t step = 0; step < steps; ++step, read += count) {
      Packed* entry = panels + step / depth * entry_size + step % depth;
      for (size_t first = 0; first < count; first += width, entry += panel_size) {
        const size_t filled = std::min(width, count - first);
        for (size_t i = 0; i < filled; ++i) entry[i * depth] = pack(read[first + i]);
      }
    }
  } else {
    from.copy_to(scratch);
    for (size_t position = 0; position < count; ++position, read += steps) {
      Packed* lane = panels + position / width * panel_size + position % width * depth;
      for (size_t step = 0; step < steps; ++step) lane[step / depth * entry_size + step % depth] = pack(read[step]);
    }
  }
  if constexpr (std::is_same_v<Packed, float>) {
    if (check_finite) return all_finite({panels, panel_count * panel_size});
  }
  return true;
}

enum class TilePhase : uint8_t { Pack, Fold, FoldFinite, PackAndFold };

// Whether workers may pack their own moving panels for tiles P of operands L and R (see
// TileOptions::own_panels): the AVX2 tiles of f32 sums, the still operand of the panels' type.
template <class P, class L, class R>
inline constexpr bool kOwnPanels = P::kFiniteForm && P::kDepth == 1 && std::is_same_v<typename P::Isa, Avx2Isa> &&
                                   std::is_same_v<typename P::Packed, std::conditional_t<P::kLhsMoves, R, L>>;

// The largest moving block a worker packs for itself, and the row panels of an item whose
// worker does.
inline constexpr size_t kOwnMovingBlockBytes = size_t{1} << 20;
inline constexpr size_t kStripRowPanels = 16;
// A worker's own panels of one moving block, kept for its next item: those of block `block`
// of job `job` (0: none).
struct OwnMovingBlock {
  uint64_t job = 0;
  size_t block = 0;
  bool finite = false;
  std::unique_ptr<std::byte[]> bytes;
  size_t size = 0;
  // Room for `count` values of T, starting on a cache line.
  template <class T>
  T* reserve(size_t count) {
    const size_t needed = count * sizeof(T) + kLineBytes - 1;
    if (size < needed) {
      bytes = std::make_unique_for_overwrite<std::byte[]>(needed);
      size = needed;
    }
    return as<T>();
  }
  template <class T>
  T* as() const {
    const auto address = reinterpret_cast<uintptr_t>(bytes.get());
    return reinterpret_cast<T*>(bytes.get() + (-address & (kLineBytes - 1)));
  }
  static constexpr size_t kLineBytes = 64;
};
// The calling thread's block (einsum_tiles.cpp).
OwnMovingBlock& own_moving_block();
// A number no other tile job of the process has, never 0.
uint64_t next_tile_job_id();

// Whether the still rows of `at` (read in place) hold no infinity or NaN.
template <class Job>
bool still_rows_finite(const Job& job, const ItemPosition& at, bool lhs_moves) {
  const std::span<const ptrdiff_t> strides = lhs_moves ? job.rhs_strides : job.lhs_strides;
  ptrdiff_t first = 0;
  for (size_t k = 0; k < job.kept.size(); ++k) first += static_cast<ptrdiff_t>(at.index[k]) * strides[k];
  for (size_t r = 0; r < at.rows; ++r) {
    const ptrdiff_t row = first + static_cast<ptrdiff_t>(r) * job.still_row_stride;
    const auto bytes = row * static_cast<ptrdiff_t>(sizeof(typename Job::Packed));
    if (!all_finite_bytes(job.still_in_place + bytes, job.steps)) return false;
  }
  return true;
}

// Whether still block `index` (of the still grid) holds no infinity or NaN, checked by the
// first item that asks: items that ask at once check alike.
template <class Job>
bool still_block_finite(const Job& job, size_t index, bool lhs_moves) {
  uint8_t seen = job.still_checked[index].load(std::memory_order_relaxed);
  if (seen == 0) {
    seen = still_rows_finite(job, item_position(job.still_grid, index, job.kept), lhs_moves) ? 1 : 2;
    job.still_checked[index].store(seen, std::memory_order_relaxed);
  }
  return seen == 1;
}

// Packs the still (`still`) or moving block at `at` into panels from `to` on; returns whether
// they hold no infinity or NaN where the form checks them (else true).
template <class Job, class LhsPack, class RhsPack>
VL_EINSUM_INLINE inline bool pack_block(const PanelForm form, const LhsPack& lhs_pack, const RhsPack& rhs_pack,
                                        const Job& job, bool still, const ItemPosition& at, typename Job::Packed* to,
                                        std::vector<typename Job::Lhs>& lhs_scratch,
                                        std::vector<typename Job::Rhs>& rhs_scratch) {
  using Packed = typename Job::Packed;
  const size_t kept = job.kept.size();
  const OutputGrid& grid = still ? job.still_grid : job.moving_grid;
  const size_t axis = still ? grid.row : grid.lane;
  const size_t count = still ? at.rows : at.lanes;
  const size_t panel_size = still ? job.still_size : job.moving_size;
  const auto pack_from = [&](const auto& operand, auto& scratch, const auto& pack) VL_EINSUM_INLINE {
    // A transformed operand's panels are checked once transformed.
    const bool check_copy = form.check_finite && operand.transform == nullptr;
    const size_t width = still ? form.rows : form.lanes;
    bool finite = still ? pack_panels(to, panel_size, form.rows, form.depth, operand.view, at.index, kept, axis, count,
                                      job.steps, scratch, pack, check_copy)
                        : pack_panels(to, panel_size, form.lanes, form.depth, operand.view, at.index, kept, axis, count,
                                      job.steps, scratch, pack, check_copy);
    if (operand.transform != nullptr) {
      if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(operand)>::Element, Packed>) {
        const std::span<Packed> panels(to, (count + width - 1) / width * panel_size);
        operand.transform(panels);
        if constexpr (std::is_same_v<Packed, float>) {
          if (form.check_finite) finite = all_finite(panels);
        }
      } else {
        panic_transform_of_converted_copy();
      }
    }
    return finite;
  };
  return still != form.lhs_moves ? pack_from(job.operands.lhs, lhs_scratch, lhs_pack)
                                 : pack_from(job.operands.rhs, rhs_scratch, rhs_pack);
}

// Blocks [begin, end) of the group, a block being the panels of one fold item's rows or
// lanes: the still blocks, then the moving ones. Built once per job and pair of packs, not
// per kind of tiles: where the build optimises, the form's constants are inlined.
template <class Job, class LhsPack, class RhsPack>
VL_EINSUM_INLINE inline void pack_blocks(const PanelForm form, const LhsPack& lhs_pack, const RhsPack& rhs_pack,
                                         const Job& job, size_t begin, size_t end) {
  std::vector<typename Job::Lhs> lhs_scratch;
  std::vector<typename Job::Rhs> rhs_scratch;
  for (size_t block = begin; block != end; ++block) {
    const bool still = block < job.still_blocks;
    const size_t index = still ? block : block - job.still_blocks;
    const OutputGrid& grid = still ? job.still_grid : job.moving_grid;
    const size_t blocks = grid.row_tiles * grid.lane_tiles;
    ItemPosition at = item_position(grid, job.first_outer * blocks + index, job.kept);
    // The moving blocks of one outer position, all asked for, pack as one: every lane of the
    // operand's rows at once, whose finiteness they share.
    if (!still && grid.row_tiles == 1 && blocks > 1 && index % blocks == 0 && end - block >= blocks) {
      at.lanes = job.kept[grid.lane];
      auto* to = job.moving + index / blocks * job.lane_panels * job.moving_size;
      const bool finite = pack_block(form, lhs_pack, rhs_pack, job, false, at, to, lhs_scratch, rhs_scratch);
      if (form.check_finite) std::fill_n(job.finite + block, blocks, finite ? 1 : 0);
      block += blocks - 1;
      continue;
    }
    // The first panel of the block.
    const size_t panel = index / blocks * (still ? job.row_panels : job.lane_panels) +
                         index % blocks * (still ? kRowPanels : kTileLanes / form.lanes) - (still ? job.still_from : 0);
    auto* to = (still ? job.still : job.moving) + panel * (still ? job.still_size : job.moving_size);
    const bool finite = pack_block(form, lhs_pack, rhs_pack, job, still, at, to, lhs_scratch, rhs_scratch);
    if (form.check_finite) job.finite[block] = finite ? 1 : 0;
  }
}

// The AVX2 and AVX-512 tiles' kernels are code of their instruction set only within a
// function built for it: where the build optimises, each is inlined with the loops around it
// into tile_phase_avx2 or tile_phase_avx512; otherwise, those loops being functions built for
// every processor, each instance of a kernel is a function of its own built for its
// instruction set, its lane operations inlined into it.
#if defined(__OPTIMIZE__)
#define VL_EINSUM_KERNEL_FOR(isa) __attribute__((always_inline))
#else
#define VL_EINSUM_KERNEL_FOR(isa) __attribute__((target(isa)))
#endif

template <bool kFinite, class P, class Still>
VL_EINSUM_KERNEL_FOR("avx2")
inline void fold_avx2(const P& tiles, const Still& still, const typename P::Packed* moving, size_t entries, bool start,
                      typename P::Sum* sums, ptrdiff_t row_stride) {
  tiles.template fold<kFinite>(still, moving, entries, start, sums, row_stride);
}

// The AVX2 finite fold of a panel's first kFirstRows rows (tiles that have them).
template <class P, class Still>
VL_EINSUM_KERNEL_FOR("avx2")
inline void fold_first_rows_avx2(const P& tiles, const Still& still, const typename P::Packed* moving, size_t entries,
                                 bool start, typename P::Sum* sums, ptrdiff_t row_stride) {
  tiles.template fold<true, P::kFirstRows>(still, moving, entries, start, sums, row_stride);
}

template <bool kFinite, class P, class Still>
VL_EINSUM_KERNEL_FOR("avx512f")
inline void fold_avx512(const P& tiles, const Still& still, const typename P::Packed* moving, size_t entries,
                        bool start, typename P::Sum* sums, ptrdiff_t row_stride) {
  tiles.template fold<kFinite>(still, moving, entries, start, sums, row_stride);
}

// Fold item `item`, its still panels from `still` (or, kInPlace, its still rows read in place)
// and its moving ones from `moving`: every tile of kRows x kLanes positions folds its panels chunk by chunk, its
// sums kept between chunks: in the output itself where the tile covers whole rows of lanes
// side by side there and the output holds the sums' type (the item alone writes those
// elements, its last chunk the final sums), else in `sums`, copied out once the item is
// folded.
template <bool kFinite, bool kInPlace, class P, class Packed, class Out>
VL_EINSUM_INLINE inline void fold_item(const P& tiles, const TilePanels<Packed, Out>& job, size_t item,
                                       const Packed* still, const Packed* moving,
                                       typename P::Sum (&sums)[kTileRows<P> * kTileLanes]) {
  using Sum = typename P::Sum;
  constexpr size_t kTile = P::kRows * P::kLanes;
  static_assert(kTileLanes % P::kLanes == 0);
  const OutputGrid& grid = job.grid;
  const ptrdiff_t out_row = job.output_strides[grid.row];
  const ptrdiff_t out_lane = job.output_strides[grid.lane];
  const ItemStart start = item_start(grid, item, job.kept, job.output_strides, job.lhs_strides, job.rhs_strides);
  const size_t row_panels = (start.rows + P::kRows - 1) / P::kRows;
  const size_t lane_panels = (start.lanes + P::kLanes - 1) / P::kLanes;
  Out* out = job.out + start.output;
  // The row panels and lane panels whose sums are kept in the output.
  const bool lanes_apart = !std::is_same_v<Out, Sum> || out_lane != 1;
  const size_t direct_rows = lanes_apart ? 0 : start.rows / P::kRows;
  const size_t direct_lanes = lanes_apart ? 0 : start.lanes / P::kLanes;
  // Without contracted positions every sum is the initial value.
  const size_t entries = std::max<size_t>(job.entries, 1);
  // Rows read in place: those past the item's last stand in for its first row, their sums
  // never copied out.
  const std::byte* still_rows = nullptr;
  if constexpr (kInPlace) {
    still_rows = job.still_in_place + (P::kLhsMoves ? start.rhs : start.lhs) * static_cast<ptrdiff_t>(sizeof(Packed));
  }
  for (size_t first = 0; first < entries; first += P::kChunk) {
    const size_t chunk = std::min(P::kChunk, job.entries - std::min(first, job.entries));
    for (size_t lp = 0; lp < lane_panels; ++lp) {
      for (size_t rp = 0; rp < row_panels; ++rp) {
        const Packed* moving_entries = moving + lp * job.moving_size + first * P::kLanes * P::kDepth;
        Sum* tile_sums = sums + (rp * lane_panels + lp) * kTile;
        ptrdiff_t row_stride = P::kLanes;
        if constexpr (std::is_same_v<Out, Sum>) {
          if (rp < direct_rows && lp < direct_lanes) {
            tile_sums = out + static_cast<ptrdiff_t>(rp * P::kRows) * out_row + static_cast<ptrdiff_t>(lp * P::kLanes);
            row_stride = out_row;
          }
        }
        const auto fold = [&](const auto& still_entries) VL_EINSUM_INLINE {
          if constexpr (std::is_same_v<typename P::Isa, Avx2Isa>) {
            // The last row panel's rows past the item's are not folded where they fill the
            // panel's last rows from kFirstRows on.
            if constexpr (kFinite && requires { P::kFirstRows; }) {
              if (start.rows - rp * P::kRows <= P::kFirstRows) {
                return fold_first_rows_avx2(tiles, still_entries, moving_entries, chunk, first == 0, tile_sums,
                                            row_stride);
              }
            }
            fold_avx2<kFinite>(tiles, still_entries, moving_entries, chunk, first == 0, tile_sums, row_stride);
          } else if constexpr (std::is_same_v<typename P::Isa, Avx512Isa>) {
            fold_avx512<kFinite>(tiles, still_entries, moving_entries, chunk, first == 0, tile_sums, row_stride);
          } else {
            tiles.template fold<kFinite>(still_entries, moving_entries, chunk, first == 0, tile_sums, row_stride);
          }
        };
        if constexpr (kInPlace) {
          RowsStill<Packed, P::kRows> rows;
          for (size_t r = 0; r < P::kRows; ++r) {
            const size_t row = rp * P::kRows + r < start.rows ? rp * P::kRows + r : 0;
            rows.rows[r] =
                still_rows + (static_cast<ptrdiff_t>(row) * job.still_row_stride + static_cast<ptrdiff_t>(first)) *
                                 static_cast<ptrdiff_t>(sizeof(Packed));
          }
          fold(rows);
        } else {
          fold(PackedStill<Packed, P::kRows>{still + rp * job.still_size + first * P::kRows * P::kDepth});
        }
      }
    }
  }
  for (size_t r = 0; r < start.rows; ++r) {
    const Sum* row = sums + r / P::kRows * lane_panels * kTile + r % P::kRows * P::kLanes;
    Out* to = out + static_cast<ptrdiff_t>(r) * out_row;
    for (size_t lp = r / P::kRows < direct_rows ? direct_lanes : 0; lp < lane_panels; ++lp) {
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

// Fold items [begin, end) of the group, from the group's panels.
template <bool kFinite, class P, class Packed, class Out>
VL_EINSUM_INLINE inline void fold_tiles(const P& tiles, const TilePanels<Packed, Out>& job, size_t begin, size_t end) {
  constexpr size_t kLanePanels = kTileLanes / P::kLanes;
  typename P::Sum sums[kTileRows<P> * kTileLanes];
  const OutputGrid& grid = job.grid;
  for (size_t item = begin; item != end; ++item) {
    const size_t lane_tile = item % grid.lane_tiles;
    const size_t row_tile = item / grid.lane_tiles % grid.row_tiles;
    const size_t outer = item / grid.lane_tiles / grid.row_tiles - job.first_outer;
    const Packed* still =
        job.still == nullptr
            ? nullptr
            : job.still + (outer * job.row_panels + row_tile * kRowPanels - job.still_from) * job.still_size;
    const Packed* moving = job.moving + (outer * job.lane_panels + lane_tile * kLanePanels) * job.moving_size;
    fold_item<kFinite, false>(tiles, job, item, still, moving, sums);
  }
}

// Fold items [begin, end) of the whole output, taken by lane tile (item i folds row tile
// i mod row_tiles of lane tile i / row_tiles), where the still operand is read in place: each
// worker packs the moving block of its item into memory of its own, kept for its next item
// of the same lane tile, and each item folds with the finite product where its own still
// rows and moving block hold no infinity or NaN.
template <class P, class Job>
VL_EINSUM_INLINE inline void pack_and_fold(const P& tiles, const Job& job, size_t begin, size_t end) {
  using Packed = typename Job::Packed;
  static_assert(kStripRowPanels * P::kRows * P::kLanes <= kTileRows<P> * kTileLanes);
  typename P::Sum sums[kTileRows<P> * kTileLanes];
  std::vector<typename Job::Lhs> lhs_scratch;
  std::vector<typename Job::Rhs> rhs_scratch;
  const OutputGrid& grid = job.grid;
  // Workers may run with another float environment than the caller's.
  bool finite_environment = false;
  if constexpr (P::kFiniteForm) finite_environment = default_float_environment();
  OwnMovingBlock& own = own_moving_block();
  for (size_t index = begin; index != end; ++index) {
    const size_t row_tile = index % grid.row_tiles;
    const size_t lane_block = index / grid.row_tiles;
    const size_t item =
        (lane_block / grid.lane_tiles * grid.row_tiles + row_tile) * grid.lane_tiles + lane_block % grid.lane_tiles;
    if (own.job != job.id || own.block != lane_block) {
      own.job = 0;
      auto* to = own.reserve<Packed>(job.moving_size);
      const ItemPosition at = item_position(job.moving_grid, lane_block, job.kept);
      own.finite =
          pack_block(panel_form<P>(), tiles.lhs_pack(), tiles.rhs_pack(), job, false, at, to, lhs_scratch, rhs_scratch);
      own.job = job.id;
      own.block = lane_block;
    }
    const Packed* moving = own.as<Packed>();
    if constexpr (P::kFiniteForm) {
      if (finite_environment && own.finite && still_block_finite(job, item / grid.lane_tiles, P::kLhsMoves)) {
        fold_item<true, true>(tiles, job, item, static_cast<const Packed*>(nullptr), moving, sums);
        continue;
      }
    }
    fold_item<false, true>(tiles, job, item, static_cast<const Packed*>(nullptr), moving, sums);
  }
}

template <class P, class Job>
VL_EINSUM_INLINE inline void tile_phase(const P& tiles, const Job& job, TilePhase phase, size_t begin, size_t end) {
  switch (phase) {
    case TilePhase::Pack: return pack_blocks(panel_form<P>(), tiles.lhs_pack(), tiles.rhs_pack(), job, begin, end);
    case TilePhase::Fold: return fold_tiles<false>(tiles, job, begin, end);
    case TilePhase::FoldFinite:
      // Workers may run with another float environment than the caller's.
      if constexpr (P::kFiniteForm) {
        if (default_float_environment()) return fold_tiles<true>(tiles, job, begin, end);
      }
      return fold_tiles<false>(tiles, job, begin, end);
    case TilePhase::PackAndFold:
      if constexpr (kOwnPanels<P, typename Job::Lhs, typename Job::Rhs>) return pack_and_fold(tiles, job, begin, end);
      base::panic_unreachable();
  }
}

template <class P, class Job>
__attribute__((target("avx2"))) void tile_phase_avx2(const P& tiles, const Job& job, TilePhase phase, size_t begin,
                                                     size_t end) {
  tile_phase(tiles, job, phase, begin, end);
}

template <class P, class Job>
__attribute__((target("avx512f"))) void tile_phase_avx512(const P& tiles, const Job& job, TilePhase phase, size_t begin,
                                                          size_t end) {
  tile_phase(tiles, job, phase, begin, end);
}

template <class P, class Job>
void tile_phase_base(const P& tiles, const Job& job, TilePhase phase, size_t begin, size_t end) {
  tile_phase(tiles, job, phase, begin, end);
}

// The phases of the tiles over the groups of outer positions of `job`: for each group, every
// block packed, then every fold item folded, with the finite product where the tiles have a
// finite form and `finite` marks every block of the group. With `still_by_row_tile`, each row
// tile's still block is packed just before its items fold, into the memory of one row tile's
// still panels (which then stay in the caches beside the moving ones), and the moving blocks
// of an outer position just before its first item folds; an item folds with the finite product where its
// own still and moving blocks are finite. phase(step, begin, end, work) runs items
// [begin, end) of a phase, `work` being about the work of one item (einsum_tiles.cpp).
void run_tile_groups(TileLayout& job, std::span<const uint8_t> finite, bool finite_form, size_t tile_rows,
                     bool still_by_row_tile, base::FunctionRef<void(TilePhase, size_t, size_t, size_t)> phase);

// Whether the folds read the still operand's values in place: it has no transform, and its
// contracted positions, `steps` of them, lie one after the other.
template <class E>
bool read_in_place(const EinsumOperand<E>& operand, size_t kept_rank, size_t steps) {
  if (operand.transform != nullptr || steps == 0) return false;
  const auto [run, run_strides] =
      coalesce_axes(operand.view.shape().subspan(kept_rank), operand.view.strides().subspan(kept_rank));
  return run.empty() || (run.size() == 1 && run_strides[0] == 1);
}

// The panel memory of one call. A thread keeps the memory of its last call (of at most
// kKeptPanelBytes) for its next one, so that calls in a row do not fault fresh pages in
// again; a call takes that memory out while it runs, so that a call nested in its wait for
// the workers on the same thread gets memory of its own.
class PanelMemory {
 public:
  static constexpr size_t kKeptPanelBytes = size_t{8} << 20;
  explicit PanelMemory(size_t bytes);
  ~PanelMemory();
  PanelMemory(const PanelMemory&) = delete;
  PanelMemory& operator=(const PanelMemory&) = delete;
  // The panels start on a cache line, so that no vector of a panel line of 64 bytes or less
  // straddles two (a load that does takes the place of two).
  static constexpr size_t kAlignment = 64;
  template <class T>
  T* as() const {
    const auto address = reinterpret_cast<uintptr_t>(bytes_.get());
    return reinterpret_cast<T*>(bytes_.get() + (-address & (kAlignment - 1)));
  }

 private:
  std::unique_ptr<std::byte[]> bytes_;
  size_t size_ = 0;
};

// The panel bytes of a group by default: a quarter of a megabyte per worker of the current
// arena, so that a group's panels are still in the workers' caches when its folds read them.
size_t default_panel_bytes();

struct TileOptions {
  VectorIsa isa = vector_isa();
  // The panels of a group of outer positions take at most about this many bytes (those of
  // one outer position at least).
  size_t panel_bytes = default_panel_bytes();
  // Whether workers may pack the moving panels of their own items, reading the still
  // operand in place, rather than share the panels of a group (tiles of kOwnPanels only): by
  // default where the current arena has more than one thread (on one, the shared panels are
  // packed once and fold faster).
  bool own_panels = !arena_runs_alone();
  // Whether the shared panels are packed a block at a time, each just before the first item
  // that folds it, and the phases run on the calling thread (see run_tile_groups): by default
  // where the current arena has one thread; not for the AVX-512 folds.
  bool still_by_row_tile = arena_runs_alone();
};

// The fold in tiles along `plan`; make.template operator()<Isa, kLhsMoves>() gives the
// tiles of an instruction set and a moving operand.
template <class Out, class L, class R, class Make>
void evaluate_tiles(const Aligned<L, R>& operands, const TilePlan& plan, base::NdArray<Out>& output,
                    const TileOptions& options, const Make& make) {
  const size_t kept_rank = operands.kept.size();
  const base::NdStrides output_strides = base::row_major_strides(operands.kept);
  // With AVX-512, the AVX2 tiles pack and fold; the AVX-512 ones fold the f32 sums of
  // finite panels.
  const auto run = [&]<class Isa, bool kLhsMoves>() {
    using PackIsa = std::conditional_t<std::is_same_v<Isa, Avx512Isa>, Avx2Isa, Isa>;
    const auto tiles = make.template operator()<PackIsa, kLhsMoves>();
    using P = std::remove_const_t<decltype(tiles)>;
    using Packed = typename P::Packed;
    TileJob<L, R, Packed, Out> job{
        {{tile_layout(operands.kept, operands.contracted, plan, panel_form<P>(), sizeof(Packed), options.panel_bytes)},
         operands.kept,
         output.elements().data(),
         operands.lhs.view.strides().first(kept_rank),
         operands.rhs.view.strides().first(kept_rank),
         output_strides},
        operands};
    // The AVX-512 folds keep the shared panels of whole groups.
    const bool still_by_row_tile = options.still_by_row_tile && !std::is_same_v<Isa, Avx512Isa>;
    const auto phase = [&](TilePhase step, size_t begin, size_t end, size_t work) {
      const auto run_items = [&](size_t first, size_t last) {
        if constexpr (std::is_same_v<Isa, Avx512Isa> && P::kFiniteForm && std::is_same_v<typename P::Sum, float>) {
          if (step == TilePhase::FoldFinite) {
            const auto wide = make.template operator()<Avx512Isa, kLhsMoves>();
            static_assert(panel_form<P>() == panel_form<std::remove_const_t<decltype(wide)>>());
            return tile_phase_avx512(wide, job, step, first, last);
          }
        }
        if constexpr (std::is_same_v<PackIsa, Avx2Isa>) {
          tile_phase_avx2(tiles, job, step, first, last);
        } else {
          tile_phase_base(tiles, job, step, first, last);
        }
      };
      if (still_by_row_tile) return run_items(begin, end);
      parallel_chunks(begin, end, grain_for(work), run_items);
    };
    // On more than one thread, where the still operand can be read in place and a moving
    // panel takes little memory, each worker packs the moving panels it folds: no panel is
    // shared, and one loop folds all.
    if constexpr (kOwnPanels<P, L, R> && !std::is_same_v<Isa, Avx512Isa>) {
      const auto& [still, moving] = [&] {
        if constexpr (kLhsMoves) {
          return std::tie(operands.rhs, operands.lhs);
        } else {
          return std::tie(operands.lhs, operands.rhs);
        }
      }();
      if (options.own_panels && moving.transform == nullptr && read_in_place(still, kept_rank, job.steps) &&
          job.moving_size * sizeof(Packed) <= kOwnMovingBlockBytes) {
        job.still_in_place =
            still.view.base_bytes() + still.view.layout().offset * static_cast<ptrdiff_t>(sizeof(Packed));
        job.still_row_stride = still.view.strides()[plan.row];
        // Items of one lane panel by kStripRowPanels row panels: the moving block of an item
        // is one panel.
        const size_t strip_rows = P::kRows * kStripRowPanels;
        job.grid = output_grid(operands.kept, plan.lane, P::kLanes, plan.row, strip_rows);
        const size_t rows = operands.kept[plan.row];
        job.moving_grid = output_grid(operands.kept, plan.lane, P::kLanes, plan.row, rows);
        job.still_grid = output_grid(operands.kept, plan.lane, operands.kept[plan.lane], plan.row, strip_rows);
        std::vector<std::atomic<uint8_t>> checked(P::kFiniteForm ? job.still_grid.items : 0);
        job.id = next_tile_job_id();
        job.still_checked = checked.data();
        phase(TilePhase::PackAndFold, 0, job.grid.items, std::max<size_t>(job.steps, 1) * P::kLanes * strip_rows);
        return;
      }
    }
    const size_t still_count =
        (still_by_row_tile ? std::min(kRowPanels, job.row_panels) : job.group * job.row_panels) * job.still_size;
    const PanelMemory memory((still_count + job.group * job.lane_panels * job.moving_size) * sizeof(Packed));
    std::vector<uint8_t> finite(P::kFiniteForm ? job.group * job.blocks_per_outer : 0);
    job.still = memory.as<Packed>();
    job.moving = job.still + still_count;
    job.finite = finite.data();
    run_tile_groups(job, finite, P::kFiniteForm, kTileRows<P>, still_by_row_tile, phase);
  };
  // Only tiles whose f32 sums the AVX-512 kernel folds have an AVX-512 instance; the others
  // run their AVX2 one.
  using Narrow = std::remove_const_t<decltype(make.template operator()<Avx2Isa, false>())>;
  constexpr bool kWide = Narrow::kFiniteForm && std::is_same_v<typename Narrow::Sum, float>;
  const VectorIsa isa = options.isa == VectorIsa::Avx512 && !kWide ? VectorIsa::Avx2 : options.isa;
  if (isa == VectorIsa::Avx512) {
    if constexpr (kWide) {
      plan.lhs_moves ? run.template operator()<Avx512Isa, true>() : run.template operator()<Avx512Isa, false>();
    }
  } else if (isa == VectorIsa::Avx2) {
    plan.lhs_moves ? run.template operator()<Avx2Isa, true>() : run.template operator()<Avx2Isa, false>();
  } else {
    plan.lhs_moves ? run.template operator()<BaseIsa, true>() : run.template operator()<BaseIsa, false>();
  }
}

}  // namespace vod_izodo::einsum_detail
