#include "npu-alu/float_convolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <vector>

#include "base/arith.h"
#include "npu-alu/bf16_rounding.h"
#include "npu-alu/conv_geometry.h"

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

template <class T>
std::vector<T> contiguous(base::NdView<T> view) {
  std::vector<T> out(view.size());
  view.copy_to(out);
  return out;
}

// acc[j] = step(acc[j], x, w[j]) for the output channels j of one group: each accumulator
// still takes its own products singly and in order, while one input value meets the whole
// row of weights in a loop that vectorises.
template <bool SkipZeros, class T>
void accumulate_row(std::span<T> acc, T x, const T* w) {
  if constexpr (SkipZeros) {
    if (is_zero(x)) return;
    for (size_t j = 0; j < acc.size(); ++j) acc[j] = is_zero(w[j]) ? acc[j] : step(acc[j], x, w[j]);
  } else {
    for (size_t j = 0; j < acc.size(); ++j) acc[j] = step(acc[j], x, w[j]);
  }
}

template <bool SkipZeros, class T>
base::Result<base::NdArray<T>, Report> convolve(base::NdView<T> input_view, base::NdView<T> weight_view,
                                                base::NdView<T> bias_view, std::span<const uint64_t> strides,
                                                std::span<const uint64_t> dilations, uint64_t groups) {
  const ConvGeometry g = ConvGeometry::make(input_view.shape(), weight_view.shape(), strides, dilations, groups);
  if (auto checked = check_conv_bias(bias_view.shape(), g.groups * g.group_outputs); !checked) {
    return base::unexpected(std::move(checked).error());
  }
  const std::vector<T> input = contiguous(input_view);
  const std::vector<T> weight = contiguous(weight_view);
  const std::vector<T> bias = contiguous(bias_view);
  base::NdResult<base::NdArray<T>> output = base::NdArray<T>::filled(g.output_shape(), T{});
  if (!output) return base::unexpected(Report(fmt::format("{}", output.error())));
  std::span<T> out = output->elements();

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
  std::vector<T> acc(row);
  for (size_t b = 0; b < g.batch; ++b) {
    for (size_t group = 0; group < g.groups; ++group) {
      for (size_t p = 0; p < g.output_positions; ++p) {
        std::copy_n(bias.begin() + static_cast<ptrdiff_t>(group * row), row, acc.begin());
        const size_t base = g.input_base(b, p, group);
        const T* w = rows.data() + group * group_block;
        for (size_t t = 0; t < taps; ++t) {
          const T* x = input.data() + base + g.tap_input[t];
          for (size_t c = 0; c < g.group_channels; ++c, w += row) accumulate_row<SkipZeros>(std::span(acc), x[c], w);
        }
        std::copy(acc.begin(), acc.end(), out.begin() + static_cast<ptrdiff_t>(g.output_index(b, p, group * row)));
      }
    }
  }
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
