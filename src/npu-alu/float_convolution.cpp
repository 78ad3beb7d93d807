#include "npu-alu/float_convolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "npu-alu/bf16_rounding.h"
#include "npu-alu/conv_geometry.h"
#include "vod-izodo/float_environment.h"
#include "vod-izodo/parallel_chunks.h"
#include "vod-izodo/vector_isa.h"

namespace npu_alu {

namespace {

using base::Report;
using npu_ir_common::bf16;

// acc + x x w: one binary32 product and one binary32 sum, each rounded to nearest even.
inline float step(float acc, float x, float w) { return acc + x * w; }
inline bool is_zero(float v) { return v == 0.0F; }

// The same with both the product and the sum rounded to bf16.
inline bf16 step(bf16 acc, bf16 x, bf16 w) {
  const uint16_t product = f32_to_bf16_nearest_even(bf16_to_f32_quiet(x.bits) * bf16_to_f32_quiet(w.bits));
  return bf16::from_bits(f32_to_bf16_nearest_even(bf16_to_f32_quiet(acc.bits) + bf16_to_f32_quiet(product)));
}
inline bool is_zero(bf16 v) { return (v.bits & 0x7FFF) == 0; }

// The elements of a view in row-major order: the view's own memory when it is laid out so,
// else a copy.
template <class T>
class RowMajor {
 public:
  explicit RowMajor(base::NdView<T> view) {
    if (base::is_row_major_contiguous(view.layout())) {
      data_ = reinterpret_cast<const T*>(view.base_bytes()) + view.layout().offset;
    } else {
      copy_.resize(view.size());
      view.copy_to(copy_);
      data_ = copy_.data();
    }
  }
  const T* data() const { return data_; }
  const T& operator[](size_t index) const { return data_[index]; }

 private:
  std::vector<T> copy_;
  const T* data_ = nullptr;
};

// acc[j] = step(acc[j], x, w[j]) for the output channels j of a run: each accumulator still
// takes its own products singly and in order, while one input value meets the whole run of
// weights in a loop that vectorises.
template <bool SkipZeros, class T>
void accumulate_row(std::span<T> acc, T x, const T* w) {
  if constexpr (SkipZeros) {
    if (is_zero(x)) return;
    for (size_t j = 0; j < acc.size(); ++j) acc[j] = is_zero(w[j]) ? acc[j] : step(acc[j], x, w[j]);
  } else {
    for (size_t j = 0; j < acc.size(); ++j) acc[j] = step(acc[j], x, w[j]);
  }
}

// Register tiles of the f32 convolution: kTilePositions output positions x kTileVectors
// vectors of output channels, each accumulator taking its products in the same order as
// convolve_run. The vectors are as wide as the registers of the instruction set a tile is
// built for (16, 32 or 64 bytes), so that its twelve accumulators stay in registers.
constexpr size_t kTilePositions = 6;
constexpr size_t kTileVectors = 2;
// Input channels whose zero inputs or weights one word marks, a bit each.
constexpr size_t kMarkChannels = 64;

constexpr size_t vector_bytes(vod_izodo::VectorIsa isa) {
  using enum vod_izodo::VectorIsa;
  return isa == Avx512 ? 64 : isa == Avx2 ? 32 : 16;
}

// Output channels per tile of `isa` (bf16 has no tiles).
template <class T>
constexpr size_t tile_channels(vod_izodo::VectorIsa isa) {
  return std::is_same_v<T, float> ? kTileVectors * vector_bytes(isa) / sizeof(float) : 1;
}

// The weights of each group in panels of output channels: every tile's channels as
// [tap][channel][channel of the tile], then the remaining channels of the group as
// [tap][channel][remaining channel], so that a tile reads its weights one after another. The
// products of one output element come from there and from the input.
template <class T>
struct ConvPlan {
  const ConvGeometry& g;
  const T* input;
  const T* bias;
  const T* panels;  // the weights of group g start at panels + g x group_block
  size_t group_block;
  std::span<T> out;
  ConvOutputOrder order;
  vod_izodo::VectorIsa isa;
  // Where the tiles skip the zeros that the two-dimensional form skips, the zeros marked in
  // words of kMarkChannels input channels of a group (mark_words per group): per input pixel
  // and group, the zero inputs; per group, tile of output channels and tap, the channels where
  // one of the tile's weights is zero.
  size_t mark_words = 0;
  std::vector<uint64_t> input_marks;
  std::vector<uint64_t> weight_marks;
  // The taps as runs whose inputs follow one another (the channels of a tap, then those of the
  // next, as along a kernel row of a layer whose groups take every input channel): per run,
  // the input offset of its first tap and its steps (taps x group channels). A tile takes a
  // run's steps in one loop.
  std::vector<std::pair<size_t, size_t>> tap_runs;
  // Where the tiles skip the zeros that the two-dimensional form skips while adding every
  // other product (ZeroRows): the input elements of a batch before zero_top_end and from
  // zero_bottom_start on are zeros, and a run whose inputs at every position of a tile lie in
  // one of those parts is left out.
  size_t zero_top_end = 0;
  size_t zero_bottom_start = ~size_t{0};

  size_t taps() const { return g.tap_input.size(); }
  // Products of one output element.
  size_t steps() const { return taps() * g.group_channels; }
  // Where output channel oc of position p of batch b lies in `out`.
  size_t output_index(size_t b, size_t p, size_t oc) const {
    return order == ConvOutputOrder::ChannelsLast ? g.output_index(b, p, oc)
                                                  : (b * g.out_channels + oc) * g.output_positions + p;
  }
  size_t tile_width() const { return tile_channels<T>(isa); }
  size_t tiles() const { return std::is_same_v<T, float> ? g.group_outputs / tile_width() : 0; }
  // Channels of a group in tiles; those of the last panel follow.
  size_t tiled() const { return tiles() * tile_width(); }
  // The channels side by side in the panel of channel `oc` of a group.
  size_t panel_width(size_t oc) const { return oc < tiled() ? tile_width() : g.group_outputs - tiled(); }
  // The weight of channel `oc` of group `group` at tap 0 and channel 0; the next channel's
  // lies panel_width(oc) further. Without weights (no input channels), no place.
  const T* weights(size_t group, size_t oc) const {
    if (group_block == 0) return panels;
    const size_t tiled = this->tiled();
    const size_t at =
        oc < tiled ? oc / tile_width() * tile_width() * steps() + oc % tile_width() : tiled * steps() + (oc - tiled);
    return panels + group * group_block + at;
  }
  // The input pixel at element offset `offset` (a multiple of the channel count).
  size_t pixel(size_t offset) const { return offset / std::max<size_t>(g.in_channels, 1); }
  size_t input_marks_at(size_t pixel, size_t group) const { return (pixel * g.groups + group) * mark_words; }
  size_t weight_marks_at(size_t group, size_t tile, size_t tap) const {
    return ((group * tiles() + tile) * taps() + tap) * mark_words;
  }
};

// Output channels [first, last) of group `group` at one output position, all of one panel,
// from the bias on, summed in `run` (as many elements).
template <bool SkipZeros, class T>
void convolve_run(const ConvPlan<T>& plan, size_t b, size_t group, size_t p, size_t first, std::span<T> run) {
  const ConvGeometry& g = plan.g;
  const size_t row = g.group_outputs;
  std::copy_n(plan.bias + group * row + first, run.size(), run.begin());
  const size_t base = g.input_base(b, p, group);
  const T* w = plan.weights(group, first);
  const size_t width = plan.panel_width(first);
  for (size_t t = 0; t < plan.taps(); ++t) {
    const T* x = plan.input + base + g.tap_input[t];
    for (size_t c = 0; c < g.group_channels; ++c, w += width) accumulate_row<SkipZeros>(run, x[c], w);
  }
  for (size_t j = 0; j < run.size(); ++j) plan.out[plan.output_index(b, p, group * row + first + j)] = run[j];
}

// Elements of T side by side in a vector of kBytes.
template <class T, size_t kBytes>
struct VectorOf {
  typedef T type __attribute__((vector_size(kBytes)));
};

// Lanes of f32 in vectors of kBytes. Their functions are inlined into the tile of each
// instruction set, and reinterpret bits with the builtin rather than std::bit_cast: an
// unoptimised build calls std::bit_cast, a function of the default target, which returns a
// vector wider than 16 bytes in another place than an AVX2 caller reads it from.
template <size_t kBytes>
struct TileLanes {
  using Float = typename VectorOf<float, kBytes>::type;
  using Mask = typename VectorOf<int32_t, kBytes>::type;
  using Bits = typename VectorOf<uint32_t, kBytes>::type;
  static constexpr size_t kCount = kBytes / sizeof(float);

  [[gnu::always_inline]] static Float load(const float* from) {
    Float v;
    std::memcpy(&v, from, sizeof v);
    return v;
  }
  [[gnu::always_inline]] static Float splat(float value) {
    Float v;
    for (size_t j = 0; j < kCount; ++j) v[j] = value;
    return v;
  }
  // All ones in the lanes that hold neither +0 nor -0, else 0, by integer arithmetic alone:
  // the magnitude's bits plus 0x7FFFFFFF reach bit 31 unless they are 0. (A compare of float
  // lanes would build a mask register that AVX-512F alone turns back into lanes one by one.)
  [[gnu::always_inline]] static Mask nonzero(Float v) {
    const Bits magnitude = __builtin_bit_cast(Bits, v) & 0x7FFFFFFFU;
    return __builtin_bit_cast(Mask, Bits{} - ((magnitude + 0x7FFFFFFFU) >> 31));
  }
  // `sum` where `keep` is set (all ones), `acc` elsewhere, bit for bit.
  [[gnu::always_inline]] static Float select_sum(Float acc, Float sum, Mask keep) {
    return __builtin_bit_cast(Float, (__builtin_bit_cast(Mask, sum) & keep) | (__builtin_bit_cast(Mask, acc) & ~keep));
  }
};

// One step of a tile, every product added: acc[i][v] + x[i][c] x (the weights at w)[v].
template <class Lanes, class Float>
[[gnu::always_inline]] inline void add_step(Float (&acc)[kTilePositions][kTileVectors],
                                            const float* const (&x)[kTilePositions], size_t c, const float* w) {
  Float weights[kTileVectors];
#pragma GCC unroll 2
  for (size_t v = 0; v < kTileVectors; ++v) weights[v] = Lanes::load(w + v * Lanes::kCount);
#pragma GCC unroll 6
  for (size_t i = 0; i < kTilePositions; ++i) {
#pragma GCC unroll 2
    for (size_t v = 0; v < kTileVectors; ++v) acc[i][v] = acc[i][v] + x[i][c] * weights[v];
  }
}

// Where a tile lies: `positions` (up to kTilePositions) from p0 of batch b, group `group`. A
// tile of fewer positions computes its last one in the place of each missing one.
struct TileSpot {
  size_t b = 0;
  size_t group = 0;
  size_t p0 = 0;
  size_t positions = kTilePositions;
};

// The sums of a tile of 8-lane vectors (acc[position][vector], a lane per channel) channels
// first: each channel's six positions at `to` + its channel x `stride`, transposed in
// registers.
template <class Float>
[[gnu::always_inline]] inline void write_channels_first(const Float (&acc)[kTilePositions][kTileVectors], float* to,
                                                        size_t stride) {
  typedef float Quad __attribute__((vector_size(16)));
  typedef float Pair __attribute__((vector_size(8)));
  static_assert(kTilePositions == 6 && sizeof(Float) == 8 * sizeof(float));
#pragma GCC unroll 2
  for (size_t v = 0; v < kTileVectors; ++v, to += 8 * stride) {
    // Positions 2k and 2k + 1 interleaved: channels 0, 1, 4, 5 in `low`, 2, 3, 6, 7 in `high`.
    Float low[3];
    Float high[3];
#pragma GCC unroll 3
    for (size_t k = 0; k < 3; ++k) {
      low[k] = __builtin_shufflevector(acc[2 * k][v], acc[2 * k + 1][v], 0, 8, 1, 9, 4, 12, 5, 13);
      high[k] = __builtin_shufflevector(acc[2 * k][v], acc[2 * k + 1][v], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    // Positions 0 to 3 of channels j and j + 4.
    const Float quads[4] = {__builtin_shufflevector(low[0], low[1], 0, 1, 8, 9, 4, 5, 12, 13),
                            __builtin_shufflevector(low[0], low[1], 2, 3, 10, 11, 6, 7, 14, 15),
                            __builtin_shufflevector(high[0], high[1], 0, 1, 8, 9, 4, 5, 12, 13),
                            __builtin_shufflevector(high[0], high[1], 2, 3, 10, 11, 6, 7, 14, 15)};
    // Positions 4 and 5 of each channel: of channels 0, 1, 4 and 5 in low[2], of 2, 3, 6 and 7
    // in high[2].
    const Float& tail01 = low[2];
    const Float& tail23 = high[2];
    const Pair pairs[8] = {
        __builtin_shufflevector(tail01, tail01, 0, 1), __builtin_shufflevector(tail01, tail01, 2, 3),
        __builtin_shufflevector(tail23, tail23, 0, 1), __builtin_shufflevector(tail23, tail23, 2, 3),
        __builtin_shufflevector(tail01, tail01, 4, 5), __builtin_shufflevector(tail01, tail01, 6, 7),
        __builtin_shufflevector(tail23, tail23, 4, 5), __builtin_shufflevector(tail23, tail23, 6, 7)};
#pragma GCC unroll 4
    for (size_t j = 0; j < 4; ++j) {
      const Quad first = __builtin_shufflevector(quads[j], quads[j], 0, 1, 2, 3);
      const Quad second = __builtin_shufflevector(quads[j], quads[j], 4, 5, 6, 7);
      std::memcpy(to + j * stride, &first, sizeof first);
      std::memcpy(to + j * stride + 4, &pairs[j], sizeof(Pair));
      std::memcpy(to + (j + 4) * stride, &second, sizeof second);
      std::memcpy(to + (j + 4) * stride + 4, &pairs[j + 4], sizeof(Pair));
    }
  }
}

// The sums of a finished tile into the output: channels-last, each position's channels in
// vectors; channels-first, each channel's positions (which follow one another there).
template <size_t kBytes>
[[gnu::always_inline]] inline void write_tile(
    const ConvPlan<float>& plan, const TileSpot& spot, size_t first,
    const typename TileLanes<kBytes>::Float (&acc)[kTilePositions][kTileVectors]) {
  using Float = typename TileLanes<kBytes>::Float;
  constexpr size_t kLanes = TileLanes<kBytes>::kCount;
  constexpr size_t kWidth = kLanes * kTileVectors;
  const ConvGeometry& g = plan.g;
  const size_t oc = spot.group * g.group_outputs + first;
  if (plan.order == ConvOutputOrder::ChannelsLast) {
    float* to = plan.out.data() + g.output_index(spot.b, spot.p0, oc);
#pragma GCC unroll 6
    for (size_t i = 0; i < kTilePositions; ++i) {
      if (i == spot.positions) break;
#pragma GCC unroll 2
      for (size_t v = 0; v < kTileVectors; ++v) {
        std::memcpy(to + i * g.out_channels + v * kLanes, &acc[i][v], sizeof(Float));
      }
    }
    return;
  }
  float* to = plan.out.data() + (spot.b * g.out_channels + oc) * g.output_positions + spot.p0;
  if constexpr (kLanes == 8) {
    if (spot.positions == kTilePositions) return write_channels_first(acc, to, g.output_positions);
  }
  float sums[kTilePositions][kWidth];
  std::memcpy(sums, acc, sizeof sums);
  if (spot.positions == kTilePositions) {
    for (size_t j = 0; j < kWidth; ++j, to += g.output_positions) {
#pragma GCC unroll 6
      for (size_t i = 0; i < kTilePositions; ++i) to[i] = sums[i][j];
    }
    return;
  }
  for (size_t j = 0; j < kWidth; ++j, to += g.output_positions) {
    for (size_t i = 0; i < spot.positions; ++i) to[i] = sums[i][j];
  }
}

// The tile of channels from `first` at `spot`, from the bias on over every tap, into the output.
// SkipZeros (the plan's marks): an input or a weight of zero leaves its lane as it is. The loops
// over positions and vectors are unrolled so that the accumulators stay in registers. The steps
// that meet a zero input or weight are marked a word of channels at a time: the runs between
// them add every product, a marked step selects lane by lane without branches.
template <size_t kBytes, bool SkipZeros>
[[gnu::always_inline]] inline void convolve_tile(const ConvPlan<float>& plan, const TileSpot& spot, size_t first) {
  using Lanes = TileLanes<kBytes>;
  using Float = typename Lanes::Float;
  using Mask = typename Lanes::Mask;
  constexpr size_t kLanes = Lanes::kCount;
  const ConvGeometry& g = plan.g;
  const size_t row = g.group_outputs;
  constexpr size_t kWidth = kLanes * kTileVectors;
  const size_t b = spot.b;
  const size_t group = spot.group;
  Float acc[kTilePositions][kTileVectors];
  const float* base[kTilePositions];
  size_t pixel[kTilePositions];
#pragma GCC unroll 6
  for (size_t i = 0; i < kTilePositions; ++i) {
    const size_t p = spot.p0 + std::min(i, spot.positions - 1);
    base[i] = plan.input + g.input_base(b, p, group);
    if constexpr (SkipZeros) pixel[i] = plan.pixel(b * g.input_batch_stride + g.position_input[p]);
#pragma GCC unroll 2
    for (size_t v = 0; v < kTileVectors; ++v) acc[i][v] = Lanes::load(plan.bias + group * row + first + v * kLanes);
  }
  const float* w = plan.weights(group, first);
  if constexpr (!SkipZeros) {
    // The first and the last position's window in the batch.
    const size_t low = g.position_input[spot.p0];
    const size_t high = g.position_input[spot.p0 + spot.positions - 1];
    for (const auto& [offset, steps] : plan.tap_runs) {
      if (high + offset + steps <= plan.zero_top_end || low + offset >= plan.zero_bottom_start) {
        w += steps * kWidth;
        continue;
      }
      const float* x[kTilePositions];
#pragma GCC unroll 6
      for (size_t i = 0; i < kTilePositions; ++i) x[i] = base[i] + offset;
      // Several steps a round: the loop's own instructions take dispatch slots that the tile's
      // multiplies and adds need. Four with AVX2 (measured faster than two, eight no faster
      // than four), else two.
      if constexpr (kBytes == 32) {
#pragma GCC unroll 4
        for (size_t c = 0; c < steps; ++c, w += kWidth) add_step<Lanes>(acc, x, c, w);
      } else {
#pragma GCC unroll 2
        for (size_t c = 0; c < steps; ++c, w += kWidth) add_step<Lanes>(acc, x, c, w);
      }
    }
  } else {
    for (size_t t = 0; t < plan.taps(); ++t) {
      const float* x[kTilePositions];
      const uint64_t* input_marks[kTilePositions];
#pragma GCC unroll 6
      for (size_t i = 0; i < kTilePositions; ++i) {
        x[i] = base[i] + g.tap_input[t];
        input_marks[i] = plan.input_marks.data() + plan.input_marks_at(pixel[i] + plan.pixel(g.tap_input[t]), group);
      }
      const uint64_t* weight_marks = plan.weight_marks.data() + plan.weight_marks_at(group, first / kWidth, t);
      for (size_t word = 0, c0 = 0; c0 < g.group_channels; ++word, c0 += kMarkChannels) {
        const size_t end = c0 + std::min(kMarkChannels, g.group_channels - c0);
        // Bit k: step c0 + k meets a zero input or weight. Bit i of `idle`: every input of
        // position i in the word is zero (as in padding), so that it takes none of the word's
        // products: its sums are put back after the word, and its zeros mark no step.
        const uint64_t word_bits = end - c0 == kMarkChannels ? ~uint64_t{0} : (uint64_t{1} << (end - c0)) - 1;
        uint64_t marked = weight_marks[word];
        unsigned idle = 0;
#pragma GCC unroll 6
        for (size_t i = 0; i < kTilePositions; ++i) {
          const uint64_t zeros = input_marks[i][word];
          if (zeros == word_bits) {
            idle |= 1U << i;
          } else {
            marked |= zeros;
          }
        }
        Float saved[kTilePositions][kTileVectors];
        std::memcpy(saved, acc, sizeof acc);
        for (size_t c = c0;;) {
          const size_t stop = marked == 0 ? end : c0 + static_cast<size_t>(std::countr_zero(marked));
          for (; c < stop; ++c, w += kWidth) add_step<Lanes>(acc, x, c, w);
          if (c == end) break;
          // A marked step, without branches: a lane keeps its sum where the position's input or
          // the lane's weight is zero.
          Float weights[kTileVectors];
          Mask keep[kTileVectors];
#pragma GCC unroll 2
          for (size_t v = 0; v < kTileVectors; ++v) {
            weights[v] = Lanes::load(w + v * kLanes);
            keep[v] = Lanes::nonzero(weights[v]);
          }
#pragma GCC unroll 6
          for (size_t i = 0; i < kTilePositions; ++i) {
            const Float input = Lanes::splat(x[i][c]);
            const Mask input_kept = Lanes::nonzero(input);
#pragma GCC unroll 2
            for (size_t v = 0; v < kTileVectors; ++v) {
              acc[i][v] = Lanes::select_sum(acc[i][v], acc[i][v] + input * weights[v], keep[v] & input_kept);
            }
          }
          marked &= marked - 1;
          ++c;
          w += kWidth;
        }
#pragma GCC unroll 6
        for (size_t i = 0; i < kTilePositions; ++i) {
          if ((idle >> i & 1U) != 0) std::memcpy(acc[i], saved[i], sizeof acc[i]);
        }
      }
    }
  }
  write_tile<kBytes>(plan, spot, first, acc);
}

// Items whose tiles run one after another for each tile of channels.
constexpr size_t kItemRun = 16;

// The tiles at `spots` (up to kItemRun), a tile of channels at a time over every spot, so that
// the spots' inputs stay in a near cache while every tile of channels reads them.
template <size_t kBytes, bool SkipZeros>
[[gnu::always_inline]] inline void convolve_tiles(const ConvPlan<float>& plan, std::span<const TileSpot> spots) {
  constexpr size_t kWidth = kBytes / sizeof(float) * kTileVectors;
  for (size_t first = 0; first < plan.tiled(); first += kWidth) {
    for (const TileSpot& spot : spots) convolve_tile<kBytes, SkipZeros>(plan, spot, first);
  }
}

// The tiles built for each instruction set.
using TilesFunction = void (*)(const ConvPlan<float>&, std::span<const TileSpot>);

template <bool SkipZeros>
__attribute__((target("avx512f"))) void convolve_tiles_avx512(const ConvPlan<float>& plan,
                                                              std::span<const TileSpot> spots) {
  convolve_tiles<64, SkipZeros>(plan, spots);
}

template <bool SkipZeros>
__attribute__((target("avx2"))) void convolve_tiles_avx2(const ConvPlan<float>& plan, std::span<const TileSpot> spots) {
  convolve_tiles<32, SkipZeros>(plan, spots);
}

template <bool SkipZeros>
void convolve_tiles_base(const ConvPlan<float>& plan, std::span<const TileSpot> spots) {
  convolve_tiles<16, SkipZeros>(plan, spots);
}

template <bool SkipZeros>
TilesFunction tiles_for(vod_izodo::VectorIsa isa) {
  switch (isa) {
    case vod_izodo::VectorIsa::Avx512: return convolve_tiles_avx512<SkipZeros>;
    case vod_izodo::VectorIsa::Avx2: return convolve_tiles_avx2<SkipZeros>;
    case vod_izodo::VectorIsa::Base: break;
  }
  return convolve_tiles_base<SkipZeros>;
}

// Items of up to kTilePositions positions of one batch and group, each element computed by
// one item alone, so that the bytes do not depend on how the items meet the threads.
struct ConvItems {
  size_t blocks = 0;  // items per batch and group
  size_t count = 0;
};

// The output elements of items [begin, end): with `tiles`, their tiles, kItemRun items at a time
// (convolve_tiles); the rest of each item's elements by runs of channels, a panel at a time.
template <bool SkipZeros, class T>
void convolve_items(const ConvPlan<T>& plan, const ConvItems& items, size_t begin, size_t end, bool tiles) {
  const ConvGeometry& g = plan.g;
  const size_t row = g.group_outputs;
  const auto at = [&](size_t item) {
    const size_t p0 = item % items.blocks * kTilePositions;
    return std::tuple(item / (items.blocks * g.groups), item / items.blocks % g.groups, p0,
                      std::min(p0 + kTilePositions, g.output_positions));
  };
  const size_t tiled = tiles ? plan.tiled() : 0;
  if constexpr (std::is_same_v<T, float>) {
    if (tiled > 0) {
      const TilesFunction tiles_at = tiles_for<SkipZeros>(plan.isa);
      for (size_t run = begin; run < end; run += kItemRun) {
        TileSpot spots[kItemRun];
        size_t count = 0;
        for (size_t item = run; item < std::min(run + kItemRun, end); ++item) {
          const auto [b, group, p0, p1] = at(item);
          spots[count++] = {b, group, p0, p1 - p0};
        }
        tiles_at(plan, {spots, count});
      }
    }
  }
  std::vector<T> run(row);
  for (size_t item = begin; item < end; ++item) {
    const auto [b, group, p0, p1] = at(item);
    for (size_t first = tiled; first < row;) {
      const size_t width = plan.panel_width(first);
      for (size_t p = p0; p < p1; ++p)
        convolve_run<SkipZeros>(plan, b, group, p, first, std::span<T>(run.data(), width));
      first += width;
    }
  }
}

// The marks of the zeros that the tiles skip (ConvPlan).
void mark_zeros(ConvPlan<float>& plan, std::span<const float> input) {
  const ConvGeometry& g = plan.g;
  plan.mark_words = (g.group_channels + kMarkChannels - 1) / kMarkChannels;
  const size_t pixels = plan.pixel(input.size());
  plan.input_marks.assign(pixels * g.groups * plan.mark_words, 0);
  // About 2^14 inputs a chunk at least.
  const size_t grain = std::max<size_t>(1, (size_t{1} << 14) / std::max<size_t>(g.in_channels, 1));
  vod_izodo::parallel_chunks(0, pixels, grain, [&](size_t first, size_t last) {
    for (size_t pixel = first; pixel < last; ++pixel) {
      for (size_t group = 0; group < g.groups; ++group) {
        const float* x = input.data() + pixel * g.in_channels + group * g.group_channels;
        uint64_t* marks = plan.input_marks.data() + plan.input_marks_at(pixel, group);
        for (size_t c = 0; c < g.group_channels; ++c) {
          marks[c / kMarkChannels] |= uint64_t{is_zero(x[c])} << (c % kMarkChannels);
        }
      }
    }
  });
  const size_t width = plan.tile_width();
  plan.weight_marks.assign(g.groups * plan.tiles() * plan.taps() * plan.mark_words, 0);
  for (size_t group = 0; group < g.groups; ++group) {
    for (size_t tile = 0; tile < plan.tiles(); ++tile) {
      const float* w = plan.weights(group, tile * width);
      for (size_t t = 0; t < plan.taps(); ++t) {
        uint64_t* marks = plan.weight_marks.data() + plan.weight_marks_at(group, tile, t);
        for (size_t c = 0; c < g.group_channels; ++c, w += width) {
          const bool zero = std::any_of(w, w + width, [](float v) { return is_zero(v); });
          marks[c / kMarkChannels] |= uint64_t{zero} << (c % kMarkChannels);
        }
      }
    }
  }
}

// Whether adding the products that have a zero factor leaves every sum as skipping them does,
// in the default float environment (checked where the sums are made): where no factor is
// infinite or NaN, such a product is a zero, and x + (+-0) is x unless x is -0 (-0 + +0 is
// +0) or a signalling NaN (which comes out quiet). A sum is -0 only where both its terms are,
// so that a sum starting from a bias that is neither -0 nor NaN is never -0 or a signalling
// NaN. `finite_input`: the input is known to be finite (else it is checked).
bool zeros_add_nothing(std::span<const float> input, bool finite_input, bool finite_weights,
                       std::span<const float> bias) {
  const auto plain_bias = [](float value) {
    return !std::isnan(value) && std::bit_cast<uint32_t>(value) != 0x80000000U;
  };
  if (!finite_weights || !std::ranges::all_of(bias, plain_bias)) return false;
  if (finite_input) return true;
  std::atomic<bool> finite = true;
  vod_izodo::parallel_chunks(0, input.size(), size_t{1} << 16, [&](size_t first, size_t last) {
    if (finite.load(std::memory_order_relaxed) && !vod_izodo::all_finite(input.subspan(first, last - first))) {
      finite.store(false, std::memory_order_relaxed);
    }
  });
  return finite.load();
}

// Weight panels start on a cache line, so that no vector of a tile's weights straddles two (a
// load that does takes the place of two).
constexpr std::align_val_t kPanelAlignment{64};
struct PanelDelete {
  void operator()(void* panels) const { ::operator delete(panels, kPanelAlignment); }
};
template <class T>
using Panels = std::unique_ptr<T[], PanelDelete>;

// The weights of `view` ([O, K1.., Cg], any strides) in the panels of ConvPlan, which points at
// them (every element written).
template <class T>
Panels<T> weight_panels(ConvPlan<T>& plan, const base::NdView<T>& view) {
  const ConvGeometry& g = plan.g;
  const size_t row = g.group_outputs;
  const std::span<const ptrdiff_t> strides = view.strides();
  const size_t spatial = strides.size() - 2;
  // The offset of each tap's first channel from its output channel's, taps in row-major order.
  std::vector<ptrdiff_t> taps(plan.taps(), 0);
  for (size_t t = 0; t < taps.size(); ++t) {
    for (size_t axis = spatial, rest = t; axis-- > 0; rest /= view.shape()[axis + 1]) {
      taps[t] += static_cast<ptrdiff_t>(rest % view.shape()[axis + 1]) * strides[axis + 1];
    }
  }
  const ptrdiff_t channel_stride = strides.back();
  const T* origin = reinterpret_cast<const T*>(view.base_bytes()) + view.layout().offset;
  // Objects of T begin their lifetime where the panels are written.
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  Panels<T> panels(static_cast<T*>(::operator new(g.groups * plan.group_block * sizeof(T), kPanelAlignment)));
  plan.panels = panels.get();
  // About 2^14 weights a chunk at least.
  const size_t grain = std::max<size_t>(1, (size_t{1} << 14) / std::max<size_t>(plan.steps(), 1));
  vod_izodo::parallel_chunks(0, g.groups * row, grain, [&](size_t begin, size_t end) {
    for (size_t oc = begin; oc < end; ++oc) {
      T* to = panels.get() + (plan.weights(oc / row, oc % row) - plan.panels);
      const size_t width = plan.panel_width(oc % row);
      for (const ptrdiff_t tap : taps) {
        const T* from = origin + static_cast<ptrdiff_t>(oc) * strides[0] + tap;
        for (size_t c = 0; c < g.group_channels; ++c, to += width)
          *to = from[static_cast<ptrdiff_t>(c) * channel_stride];
      }
    }
  });
  return panels;
}

// The elements of `view` as one block of memory, where its strides are those of a row-major
// array of some order of its axes (as those of a tensor's axes moved into another order).
template <class T>
std::optional<std::span<const T>> dense_elements(const base::NdView<T>& view) {
  std::vector<size_t> axes;
  for (size_t axis = 0; axis < view.rank(); ++axis) {
    if (view.shape()[axis] == 0) return std::nullopt;
    if (view.shape()[axis] > 1) axes.push_back(axis);
  }
  const std::span<const ptrdiff_t> strides = view.strides();
  std::ranges::sort(axes, [&](size_t a, size_t b) { return strides[a] < strides[b]; });
  ptrdiff_t expected = 1;
  for (const size_t axis : axes) {
    if (strides[axis] != expected) return std::nullopt;
    expected *= static_cast<ptrdiff_t>(view.shape()[axis]);
  }
  return std::span<const T>(reinterpret_cast<const T*>(view.base_bytes()) + view.layout().offset, view.size());
}

// The weight panels of a call, and whether every weight is finite. A thread keeps the panels of
// the last weights it packed, up to kKeptBytes of weights lying in one block of memory: a
// convolution called again on the same weights (a model's layer run after run) then takes the
// panels it has. They are taken where the weights lie at the same place, in the same shape and
// order, for panels of the same layout, and where their bytes equal a copy kept of the bytes
// that were packed (a buffer written in place, or another one at a freed one's address, packs
// again). Where the kept panels are in use (a convolution run by the thread while it waits inside
// another) or the weights are too large to keep, the panels are the call's own.
template <class T>
class WeightPanels {
 public:
  static constexpr size_t kKeptBytes = size_t{4} << 20;

  // Sets plan.panels.
  WeightPanels(ConvPlan<T>& plan, const base::NdView<T>& view) {
    thread_local Kept kept;
    const std::optional<std::span<const T>> block = dense_elements(view);
    if (!block || block->size_bytes() > kKeptBytes || kept.in_use) {
      own_ = weight_panels(plan, view);
      return;
    }
    const std::span<const std::byte> bytes = std::as_bytes(*block);
    const bool same = kept.panels && kept.origin == block->data() && std::ranges::equal(kept.shape, view.shape()) &&
                      std::ranges::equal(kept.strides, view.strides()) && kept.groups == plan.g.groups &&
                      kept.tile_span == plan.tile_width() && kept.bytes.size() == bytes.size() &&
                      std::memcmp(kept.bytes.data(), bytes.data(), bytes.size()) == 0;
    if (same) {
      plan.panels = kept.panels.get();
    } else {
      // Packed before anything kept changes (a convolution that the thread runs meanwhile may
      // take the kept panels); nothing is kept until the copy of the bytes is whole.
      Panels<T> packed = weight_panels(plan, view);
      kept.panels.reset();
      kept.finite.reset();
      kept.origin = block->data();
      kept.shape.assign(view.shape().begin(), view.shape().end());
      kept.strides.assign(view.strides().begin(), view.strides().end());
      kept.groups = plan.g.groups;
      kept.tile_span = plan.tile_width();
      kept.bytes.assign(bytes.begin(), bytes.end());
      kept.panels = std::move(packed);
    }
    kept.in_use = true;
    kept_ = &kept;
  }
  WeightPanels(const WeightPanels&) = delete;
  WeightPanels& operator=(const WeightPanels&) = delete;
  ~WeightPanels() {
    if (kept_ != nullptr) kept_->in_use = false;
  }

  // Whether every weight in `panels` (this call's) is finite, found once for kept panels.
  bool finite(std::span<const float> panels) const {
    if (kept_ == nullptr) return vod_izodo::all_finite(panels);
    if (!kept_->finite) kept_->finite = vod_izodo::all_finite(panels);
    return *kept_->finite;
  }

 private:
  struct Kept {
    const T* origin = nullptr;
    std::vector<size_t> shape;
    std::vector<ptrdiff_t> strides;
    size_t groups = 0;
    size_t tile_span = 0;
    std::vector<std::byte> bytes;
    Panels<T> panels;
    std::optional<bool> finite;
    bool in_use = false;
  };

  Kept* kept_ = nullptr;
  Panels<T> own_;
};

template <bool SkipZeros, class T>
base::Result<base::NdArray<T>, Report> convolve(base::NdView<T> input_view, base::NdView<T> weight_view,
                                                base::NdView<T> bias_view, std::span<const uint64_t> strides,
                                                std::span<const uint64_t> dilations, uint64_t groups,
                                                ConvOutputOrder order, vod_izodo::VectorIsa isa,
                                                bool finite_input = false, ZeroRows zero_rows = {}) {
  const ConvGeometry g = ConvGeometry::make(input_view.shape(), weight_view.shape(), strides, dilations, groups);
  if (auto checked = check_conv_bias(bias_view.shape(), g.groups * g.group_outputs); !checked) {
    return base::unexpected(std::move(checked).error());
  }
  const RowMajor<T> input(input_view);
  const RowMajor<T> bias(bias_view);
  // Every element is written by the items when the groups cover every output channel.
  std::vector<size_t> shape = g.output_shape();
  if (order == ConvOutputOrder::ChannelsFirst) std::rotate(shape.begin() + 1, shape.end() - 1, shape.end());
  base::NdResult<base::NdArray<T>> output = g.groups * g.group_outputs == g.out_channels
                                                ? base::NdArray<T>::for_overwrite(shape)
                                                : base::NdArray<T>::filled(shape, T{});
  if (!output) return base::unexpected(Report(fmt::format("{}", output.error())));
  const size_t row = g.group_outputs;
  if (row == 0) return *std::move(output);

  ConvPlan<T> plan{g,
                   input.data(),
                   bias.data(),
                   nullptr,
                   g.tap_input.size() * g.group_channels * row,
                   output->elements(),
                   order,
                   isa,
                   0,
                   {},
                   {},
                   {}};
  const WeightPanels<T> panels(plan, weight_view);
  for (const size_t offset : g.tap_input) {
    if (!plan.tap_runs.empty() && plan.tap_runs.back().first + plan.tap_runs.back().second == offset) {
      plan.tap_runs.back().second += g.group_channels;
    } else {
      plan.tap_runs.emplace_back(offset, g.group_channels);
    }
  }
  // Whether the tiles add every product: always where the products with a zero factor count,
  // else where the sums come out the same (zeros_add_nothing), and then they may leave out
  // the products of rows known to be zeros.
  bool adds_every_product = !SkipZeros;
  if constexpr (SkipZeros && std::is_same_v<T, float>) {
    adds_every_product =
        zeros_add_nothing({input.data(), input_view.size()}, finite_input,
                          panels.finite({plan.panels, g.groups * plan.group_block}), {bias.data(), g.groups * row});
    if (!adds_every_product) mark_zeros(plan, {input.data(), input_view.size()});
    const std::span<const size_t> extents = input_view.shape();
    if (adds_every_product && extents.size() == 4 && zero_rows.top <= extents[1] &&
        zero_rows.bottom <= extents[1] - zero_rows.top) {
      const size_t row_elements = extents[2] * extents[3];
      if (zero_rows.top > 0) plan.zero_top_end = zero_rows.top * row_elements;
      if (zero_rows.bottom > 0) plan.zero_bottom_start = (extents[1] - zero_rows.bottom) * row_elements;
    }
  }
  ConvItems items;
  items.blocks = (g.output_positions + kTilePositions - 1) / kTilePositions;
  items.count = g.batch * g.groups * items.blocks;
  const auto convolve_range = [&](size_t begin, size_t end) {
    if (!adds_every_product) return convolve_items<SkipZeros>(plan, items, begin, end, true);
    // Where this thread's float environment is not the default one, runs skip the zeros.
    if (SkipZeros && !vod_izodo::default_float_environment()) {
      return convolve_items<SkipZeros>(plan, items, begin, end, false);
    }
    convolve_items<false>(plan, items, begin, end, true);
  };
  // On one thread the items run as one range: oneTBB would cut it into parts of 8 or 9 items,
  // each starting its runs of tiles (kItemRun) afresh.
  if (vod_izodo::arena_runs_alone()) {
    convolve_range(0, items.count);
  } else {
    // About 2^16 products a chunk at least.
    const size_t grain =
        std::max<size_t>(1, (size_t{1} << 16) / std::max<size_t>(1, kTilePositions * plan.group_block));
    vod_izodo::parallel_chunks(0, items.count, grain, convolve_range);
  }
  return *std::move(output);
}

}  // namespace

template <class T>
base::Result<base::NdArray<T>, Report> convolution_reference(base::NdView<T> input, base::NdView<T> weight,
                                                             base::NdView<T> bias, std::span<const uint64_t> strides,
                                                             std::span<const uint64_t> dilations, uint64_t groups,
                                                             ConvOutputOrder order, vod_izodo::VectorIsa tiles) {
  if (auto checked = check_conv_arguments(input.shape(), weight.shape(), strides.size(), dilations.size(), groups);
      !checked) {
    return base::unexpected(std::move(checked).error());
  }
  return convolve<false>(input, weight, bias, strides, dilations, groups, order, tiles);
}

template <class T>
base::Result<base::NdArray<T>, Report> convolution_2d_reference(base::NdView<T> input, base::NdView<T> weight,
                                                                base::NdView<T> bias, uint64_t stride_height,
                                                                uint64_t stride_width, uint64_t dilation_height,
                                                                uint64_t dilation_width, uint64_t groups,
                                                                ConvOutputOrder order, vod_izodo::VectorIsa tiles,
                                                                bool finite_input, ZeroRows zero_rows) {
  if (auto checked = check_conv_2d_arguments(input.shape(), weight.shape(), groups); !checked) {
    return base::unexpected(std::move(checked).error());
  }
  const uint64_t strides[] = {stride_height, stride_width};
  const uint64_t dilations[] = {dilation_height, dilation_width};
  return convolve<true>(input, weight, bias, strides, dilations, groups, order, tiles, finite_input, zero_rows);
}

VL_FLOAT_CONVOLUTION_INSTANCES(, float)
VL_FLOAT_CONVOLUTION_INSTANCES(, npu_ir_common::bf16)

}  // namespace npu_alu
