#include "npu-alu/float_convolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "base/arith.h"
#include "npu-alu/bf16_rounding.h"
#include "npu-alu/conv_geometry.h"
#include "vod-izodo/parallel_chunks.h"

// The register tile for the widest vectors the processor has (GCC picks the copy when the
// program loads; Clang builds the default one alone).
#if defined(__clang__)
#define VL_CONV_TILE_CLONES
#else
#define VL_CONV_TILE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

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

// A register tile of the f32 convolution: kTilePositions output positions x kTileChannels
// output channels, each accumulator taking its products in the same order as convolve_run.
constexpr size_t kLanes = 16;
constexpr size_t kTileVectors = 2;
constexpr size_t kTileChannels = kLanes * kTileVectors;
constexpr size_t kTilePositions = 6;
// Input channels whose zero inputs a tile marks at once.
constexpr size_t kFlagChannels = 64;
// Output channels per tile (bf16 has no tiles).
template <class T>
constexpr size_t kTileChannelsOf = std::is_same_v<T, float> ? kTileChannels : 1;

// The weights of each group as [tap][channel][output channel of the group], and where the
// products of one output element come from.
template <class T>
struct ConvPlan {
  const ConvGeometry& g;
  const T* input;
  const T* bias;
  const T* rows;  // the weights of group g start at rows + g x group_block
  size_t group_block;
  std::span<T> out;
  // Per group, tile of output channels and step (tap and channel): whether one of the step's
  // weights is zero.
  std::vector<uint8_t> zero_weight_steps;

  size_t taps() const { return g.tap_input.size(); }
  size_t steps() const { return taps() * g.group_channels; }
  size_t tile_steps(size_t group, size_t first) const {
    return (group * (g.group_outputs / kTileChannelsOf<T>)+first / kTileChannelsOf<T>)*steps();
  }
};

// Output channels [first, last) of group `group` at one output position, from the bias on.
template <bool SkipZeros, class T>
void convolve_run(const ConvPlan<T>& plan, size_t b, size_t group, size_t p, size_t first, size_t last) {
  const ConvGeometry& g = plan.g;
  const size_t row = g.group_outputs;
  T* acc = plan.out.data() + g.output_index(b, p, group * row);
  std::copy(plan.bias + group * row + first, plan.bias + group * row + last, acc + first);
  const std::span<T> run(acc + first, last - first);
  const size_t base = g.input_base(b, p, group);
  const T* w = plan.rows + group * plan.group_block + first;
  for (size_t t = 0; t < plan.taps(); ++t) {
    const T* x = plan.input + base + g.tap_input[t];
    for (size_t c = 0; c < g.group_channels; ++c, w += row) accumulate_row<SkipZeros>(run, x[c], w);
  }
}

using FloatLanes [[gnu::vector_size(kLanes * sizeof(float))]] = float;
using MaskLanes [[gnu::vector_size(kLanes * sizeof(float))]] = int32_t;

[[gnu::always_inline]] inline FloatLanes load_lanes(const float* from) {
  FloatLanes v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

[[gnu::always_inline]] inline FloatLanes splat_lanes(float value) {
  FloatLanes v;
  for (size_t j = 0; j < kLanes; ++j) v[j] = value;
  return v;
}

// All ones in the lanes that hold neither +0 nor -0, else 0, by integer arithmetic alone: the
// magnitude's bits plus 0x7FFFFFFF reach bit 31 unless they are 0. (A compare of float lanes
// would build a mask register that AVX-512F alone turns back into lanes one by one.)
[[gnu::always_inline]] inline MaskLanes nonzero_lanes(FloatLanes v) {
  using Unsigned [[gnu::vector_size(kLanes * sizeof(uint32_t))]] = uint32_t;
  const Unsigned magnitude = std::bit_cast<Unsigned>(v) & 0x7FFFFFFFU;
  return std::bit_cast<MaskLanes>(Unsigned{} - ((magnitude + 0x7FFFFFFFU) >> 31));
}

// acc + x x w where `keep` is set (all ones), acc elsewhere, bit for bit.
[[gnu::always_inline]] inline FloatLanes select_sum(FloatLanes acc, FloatLanes sum, MaskLanes keep) {
  return std::bit_cast<FloatLanes>((std::bit_cast<MaskLanes>(sum) & keep) | (std::bit_cast<MaskLanes>(acc) & ~keep));
}

// SkipZeroInputs: an input of zero leaves its position's accumulators as they are;
// SkipZeroWeights: a weight of zero leaves its lane as it is (the steps whose weights hold one
// take the select). The loops over positions and vectors are unrolled so that the
// accumulators stay in registers. The steps with a zero input or weight are marked for a chunk
// of channels at a time: the runs between them add every product, a marked step selects lane
// by lane without branches.
template <bool SkipZeroInputs, bool SkipZeroWeights>
VL_CONV_TILE_CLONES void convolve_tile(const ConvPlan<float>& plan, size_t b, size_t group, size_t p0, size_t first) {
  const ConvGeometry& g = plan.g;
  const size_t row = g.group_outputs;
  FloatLanes acc[kTilePositions][kTileVectors];
  const float* bias = plan.bias + group * row + first;
  const float* base[kTilePositions];
#pragma GCC unroll 6
  for (size_t i = 0; i < kTilePositions; ++i) {
    base[i] = plan.input + g.input_base(b, p0 + i, group);
#pragma GCC unroll 2
    for (size_t v = 0; v < kTileVectors; ++v) acc[i][v] = load_lanes(bias + v * kLanes);
  }
  const float* w = plan.rows + group * plan.group_block + first;
  const uint8_t* zero_weights =
      SkipZeroWeights ? plan.zero_weight_steps.data() + plan.tile_steps(group, first) : nullptr;
  for (size_t t = 0; t < plan.taps(); ++t) {
    const float* x[kTilePositions];
#pragma GCC unroll 6
    for (size_t i = 0; i < kTilePositions; ++i) x[i] = base[i] + g.tap_input[t];
    for (size_t c0 = 0; c0 < g.group_channels; c0 += kFlagChannels) {
      const size_t end = c0 + std::min(kFlagChannels, g.group_channels - c0);
      // Per channel of the chunk: whether one of the positions' inputs or one of the weights is
      // zero.
      // Per channel of the chunk: all ones unless one of the positions' inputs or one of the
      // weights is zero (0: the step is marked).
      int32_t unmarked[kFlagChannels];
      std::fill_n(unmarked, kFlagChannels, -1);
      if constexpr (SkipZeroInputs || SkipZeroWeights) {
        for (size_t c = c0; SkipZeroInputs && c < end; c += kLanes) {
          if (c + kLanes <= end) {
            MaskLanes nonzero = ~MaskLanes{};
#pragma GCC unroll 6
            for (size_t i = 0; i < kTilePositions; ++i) nonzero &= nonzero_lanes(load_lanes(x[i] + c));
            std::memcpy(unmarked + (c - c0), &nonzero, sizeof nonzero);
          } else {
            for (size_t k = c; k < end; ++k) {
              for (size_t i = 0; i < kTilePositions; ++i) unmarked[k - c0] &= x[i][k] == 0.0F ? 0 : -1;
            }
          }
        }
        for (size_t c = c0; SkipZeroWeights && c < end; ++c) {
          if (zero_weights[c - c0] != 0) unmarked[c - c0] = 0;
        }
      }
      const uint8_t* step_zero_weights = zero_weights;
      if constexpr (SkipZeroWeights) zero_weights += end - c0;
      for (size_t c = c0; c < end;) {
        size_t stop = c;
        while (stop < end && unmarked[stop - c0] != 0) ++stop;
        for (; c < stop; ++c, w += row) {
          FloatLanes weights[kTileVectors];
#pragma GCC unroll 2
          for (size_t v = 0; v < kTileVectors; ++v) weights[v] = load_lanes(w + v * kLanes);
#pragma GCC unroll 6
          for (size_t i = 0; i < kTilePositions; ++i) {
#pragma GCC unroll 2
            for (size_t v = 0; v < kTileVectors; ++v) acc[i][v] = acc[i][v] + x[i][c] * weights[v];
          }
        }
        if (c == end) break;
        // A marked step, without branches: a lane keeps its sum where the position's input is
        // zero and, for a step with a zero weight, where its weight is zero.
        FloatLanes weights[kTileVectors];
        MaskLanes keep[kTileVectors];
        const bool zero_weight = SkipZeroWeights && step_zero_weights[c - c0] != 0;
#pragma GCC unroll 2
        for (size_t v = 0; v < kTileVectors; ++v) {
          weights[v] = load_lanes(w + v * kLanes);
          keep[v] = zero_weight ? nonzero_lanes(weights[v]) : ~MaskLanes{};
        }
#pragma GCC unroll 6
        for (size_t i = 0; i < kTilePositions; ++i) {
          const FloatLanes input = splat_lanes(x[i][c]);
          const MaskLanes input_kept = SkipZeroInputs ? nonzero_lanes(input) : ~MaskLanes{};
#pragma GCC unroll 2
          for (size_t v = 0; v < kTileVectors; ++v) {
            acc[i][v] = select_sum(acc[i][v], acc[i][v] + input * weights[v], keep[v] & input_kept);
          }
        }
        ++c;
        w += row;
      }
    }
  }
#pragma GCC unroll 6
  for (size_t i = 0; i < kTilePositions; ++i) {
    float* out = plan.out.data() + g.output_index(b, p0 + i, group * row + first);
#pragma GCC unroll 2
    for (size_t v = 0; v < kTileVectors; ++v) std::memcpy(out + v * kLanes, &acc[i][v], sizeof(FloatLanes));
  }
}

// The output elements of positions [p0, p1) of one batch and group.
template <bool SkipZeros, class T>
void convolve_positions(const ConvPlan<T>& plan, size_t b, size_t group, size_t p0, size_t p1) {
  const size_t row = plan.g.group_outputs;
  size_t tiled = 0;
  if constexpr (std::is_same_v<T, float>) {
    if (p1 - p0 == kTilePositions) {
      for (; tiled + kTileChannels <= row; tiled += kTileChannels) {
        convolve_tile<SkipZeros, SkipZeros>(plan, b, group, p0, tiled);
      }
    }
  }
  if (tiled == row) return;
  for (size_t p = p0; p < p1; ++p) convolve_run<SkipZeros>(plan, b, group, p, tiled, row);
}

template <bool SkipZeros, class T>
base::Result<base::NdArray<T>, Report> convolve(base::NdView<T> input_view, base::NdView<T> weight_view,
                                                base::NdView<T> bias_view, std::span<const uint64_t> strides,
                                                std::span<const uint64_t> dilations, uint64_t groups) {
  const ConvGeometry g = ConvGeometry::make(input_view.shape(), weight_view.shape(), strides, dilations, groups);
  if (auto checked = check_conv_bias(bias_view.shape(), g.groups * g.group_outputs); !checked) {
    return base::unexpected(std::move(checked).error());
  }
  const RowMajor<T> input(input_view);
  const RowMajor<T> weight(weight_view);
  const RowMajor<T> bias(bias_view);
  // Every element is written by the items when the groups cover every output channel.
  base::NdResult<base::NdArray<T>> output = g.groups * g.group_outputs == g.out_channels
                                                ? base::NdArray<T>::for_overwrite(g.output_shape())
                                                : base::NdArray<T>::filled(g.output_shape(), T{});
  if (!output) return base::unexpected(Report(fmt::format("{}", output.error())));

  // The weights of each group as [tap][channel][output channel of the group].
  const size_t taps = g.tap_input.size();
  const size_t row = g.group_outputs;
  const size_t group_block = taps * g.group_channels * row;
  std::vector<T> rows(g.groups * group_block);
  for (size_t oc = 0; group_block > 0 && oc < g.groups * row; ++oc) {
    T* first = rows.data() + (oc / row) * group_block + oc % row;
    for (size_t t = 0; t < taps; ++t) {
      for (size_t c = 0; c < g.group_channels; ++c) {
        first[(t * g.group_channels + c) * row] = weight[g.weight_base(oc) + g.tap_weight[t] + c];
      }
    }
  }
  ConvPlan<T> plan{g, input.data(), bias.data(), rows.data(), group_block, output->elements(), {}};
  if constexpr (SkipZeros && std::is_same_v<T, float>) {
    const size_t tiles = row / kTileChannels;
    plan.zero_weight_steps.assign(g.groups * tiles * plan.steps(), 0);
    for (size_t group = 0; group < g.groups; ++group) {
      for (size_t oc = 0; oc < tiles * kTileChannels; ++oc) {
        for (size_t k = 0; k < plan.steps(); ++k) {
          if (is_zero(rows[group * group_block + k * row + oc])) {
            plan.zero_weight_steps[plan.tile_steps(group, oc - oc % kTileChannels) + k] = 1;
          }
        }
      }
    }
  }
  if (row == 0) return *std::move(output);
  // Items of up to kTilePositions positions of one batch and group, each element computed by
  // one item alone: the bytes do not depend on how the items meet the threads.
  const size_t blocks = (g.output_positions + kTilePositions - 1) / kTilePositions;
  const size_t items = g.batch * g.groups * blocks;
  // About 2^16 products a chunk at least.
  const size_t grain = std::max<size_t>(1, (size_t{1} << 16) / std::max<size_t>(1, kTilePositions * group_block));
  vod_izodo::parallel_chunks(0, items, grain, [&](size_t begin, size_t end) {
    for (size_t item = begin; item < end; ++item) {
      const size_t block = item % blocks;
      const size_t group = (item / blocks) % g.groups;
      const size_t b = item / (blocks * g.groups);
      const size_t p0 = block * kTilePositions;
      convolve_positions<SkipZeros>(plan, b, group, p0, std::min(p0 + kTilePositions, g.output_positions));
    }
  });
  return *std::move(output);
}

}  // namespace

template <class T>
base::Result<base::NdArray<T>, Report> convolution_reference(base::NdView<T> input, base::NdView<T> weight,
                                                             base::NdView<T> bias, std::span<const uint64_t> strides,
                                                             std::span<const uint64_t> dilations, uint64_t groups) {
  if (auto checked = check_conv_arguments(input.shape(), weight.shape(), strides.size(), dilations.size(), groups);
      !checked) {
    return base::unexpected(std::move(checked).error());
  }
  return convolve<false>(input, weight, bias, strides, dilations, groups);
}

template <class T>
base::Result<base::NdArray<T>, Report> convolution_2d_reference(base::NdView<T> input, base::NdView<T> weight,
                                                                base::NdView<T> bias, uint64_t stride_height,
                                                                uint64_t stride_width, uint64_t dilation_height,
                                                                uint64_t dilation_width, uint64_t groups) {
  if (input.rank() != 4 || weight.rank() != 4) {
    return base::unexpected(
        Report(fmt::format("input ndim({}) and weight ndim({}) should both be 4", input.rank(), weight.rank())));
  }
  const size_t depth = input.shape()[3];
  const size_t filter_depth = weight.shape()[3];
  const std::optional<uint64_t> grouped_depth = base::checked_mul<uint64_t>(filter_depth, groups);
  if (!grouped_depth || *grouped_depth != depth) {
    return base::unexpected(Report(
        fmt::format("input depth({}) should be equal to filter depth({}) * groups({})", depth, filter_depth, groups)));
  }
  if (groups == 0) return base::unexpected(Report("groups must not be 0"));
  const uint64_t strides[] = {stride_height, stride_width};
  const uint64_t dilations[] = {dilation_height, dilation_width};
  return convolve<true>(input, weight, bias, strides, dilations, groups);
}

VL_FLOAT_CONVOLUTION_INSTANCES(, float)
VL_FLOAT_CONVOLUTION_INSTANCES(, npu_ir_common::bf16)

}  // namespace npu_alu
