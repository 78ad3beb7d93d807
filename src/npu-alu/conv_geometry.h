// The index arithmetic shared by the reference convolutions: channels-last arrays
// (input [N, S1.., C], weight [O, K1.., Cg], output [N, P1.., O]) in row-major order, the
// kernel taps of one window and the input offset of every output position, so that each
// convolution only states its own accumulation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"

namespace npu_alu {

struct ConvGeometry {
  size_t batch = 0;
  size_t in_channels = 0;     // C
  size_t out_channels = 0;    // O
  size_t group_channels = 0;  // input channels per group: C / groups
  size_t group_outputs = 0;   // output channels per group: O / groups
  size_t groups = 0;
  std::vector<uint64_t> output_spatial;  // P1..Pk
  size_t output_positions = 1;           // P1 x .. x Pk
  size_t input_batch_stride = 0;         // S1 x .. x Sk x C
  size_t weight_channel_stride = 0;      // K1 x .. x Kk x Cg
  // Per kernel position q in row-major order: the input offset of the tap (from the window's
  // first element) and the weight offset of its first channel.
  std::vector<size_t> tap_input;
  std::vector<size_t> tap_weight;
  // Per output position p in row-major order: the input offset of its window's first element.
  std::vector<size_t> position_input;

  // Sizes from the shapes; the output extents come from conv_output_shape (which stops on
  // a kernel of 0, an input below the dilated kernel or a stride of 0). groups must not be 0.
  static ConvGeometry make(std::span<const size_t> input, std::span<const size_t> weight,
                           std::span<const uint64_t> strides, std::span<const uint64_t> dilations, uint64_t groups);

  std::vector<size_t> output_shape() const;
  size_t output_index(size_t b, size_t position, size_t oc) const {
    return (b * output_positions + position) * out_channels + oc;
  }
  size_t input_base(size_t b, size_t position, size_t group) const {
    return b * input_batch_stride + position_input[position] + group * group_channels;
  }
  size_t weight_base(size_t oc) const { return oc * weight_channel_stride; }

  // Calls visit(b, group, oc, position) batch by batch, group by group, output channel by
  // output channel, positions innermost; stops when visit returns false.
  template <class F>
  bool for_each_output_by_group(F&& visit) const {
    for (size_t b = 0; b < batch; ++b) {
      for (size_t g = 0; g < groups; ++g) {
        for (size_t oc = g * group_outputs; oc < (g + 1) * group_outputs; ++oc) {
          for (size_t p = 0; p < output_positions; ++p) {
            if (!visit(b, g, oc, p)) return false;
          }
        }
      }
    }
    return true;
  }

  // Calls step(input offset, weight offset) for each product of one output element in the
  // weight's row-major order (taps outer, channels inner); stops when step returns false.
  template <class F>
  bool for_each_product(size_t input_base, size_t weight_base, F&& step) const {
    for (size_t t = 0; t < tap_input.size(); ++t) {
      const size_t in = input_base + tap_input[t];
      const size_t w = weight_base + tap_weight[t];
      for (size_t c = 0; c < group_channels; ++c) {
        if (!step(in + c, w + c)) return false;
      }
    }
    return true;
  }
};

// The checks of the n-dimensional convolutions, in order: equal ranks, at least one axis,
// C = Cg x groups, as many strides as dilations, n - 2 strides, groups above 0.
base::Result<void, base::Report> check_conv_arguments(std::span<const size_t> input, std::span<const size_t> weight,
                                                      size_t strides, size_t dilations, uint64_t groups);

// The checks of the two-dimensional float convolution, in order: four-axis input and weight,
// C = Cg x groups, groups above 0.
base::Result<void, base::Report> check_conv_2d_arguments(std::span<const size_t> input, std::span<const size_t> weight,
                                                         uint64_t groups);

// The checks of the two-dimensional quantized convolution, in order: a three- or four-axis
// input, a four-axis weight, Cg x groups = C.
base::Result<void, base::Report> check_quantized_conv_2d_arguments(std::span<const size_t> input,
                                                                   std::span<const size_t> weight, uint64_t groups);

// The bias must be one axis holding a value for every output channel computed.
base::Result<void, base::Report> check_conv_bias(std::span<const size_t> bias_shape, size_t channels_read);

}  // namespace npu_alu
