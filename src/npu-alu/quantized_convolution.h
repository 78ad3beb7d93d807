// Reference convolutions of 8-bit quantized arrays, bit for bit as the host must compute
// them: zero points removed, products accumulated on the bias in 32 bits with every partial
// sum tested for overflow, each accumulator requantized per output channel and saturated.
// Channels-last: input [N, S1.., C], weight [O, K1.., Cg], bias [>= channels computed],
// output [N, P1.., O]. Nothing is padded. One instance for int8_t, one for uint8_t.
#pragma once

#include <cstdint>
#include <span>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-alu/requantize_params.h"

namespace npu_alu {

// Any number of spatial axes; output channels past groups x (O / groups) stay 0.
template <class T>
base::Result<base::NdArray<T>, base::Report> quantized_convolution_reference(
    const ChannelRequantizeParams& params, base::NdView<T> input, base::NdView<T> weight, base::NdView<int32_t> bias,
    std::span<const uint64_t> strides, std::span<const uint64_t> dilations, uint64_t groups);

// Input [H, W, C] or [N, H, W, C], weight [O, KH, KW, Cg]; output of the input's rank. With
// the debug level on, every output element writes its window and its requantization to
// the event target "npu_alu::quantization::convolution".
template <class T>
base::Result<base::NdArray<T>, base::Report> quantized_convolution_2d_reference(
    const ChannelRequantizeParams& params, base::NdView<T> input, base::NdView<T> weight, base::NdView<int32_t> bias,
    uint64_t stride_height, uint64_t stride_width, uint64_t dilation_height, uint64_t dilation_width, uint64_t groups);

#define VL_QUANTIZED_CONVOLUTION_INSTANCES(PREFIX, T)                                                              \
  PREFIX template base::Result<base::NdArray<T>, base::Report> quantized_convolution_reference(                    \
      const ChannelRequantizeParams&, base::NdView<T>, base::NdView<T>, base::NdView<int32_t>,                     \
      std::span<const uint64_t>, std::span<const uint64_t>, uint64_t);                                             \
  PREFIX template base::Result<base::NdArray<T>, base::Report> quantized_convolution_2d_reference(                 \
      const ChannelRequantizeParams&, base::NdView<T>, base::NdView<T>, base::NdView<int32_t>, uint64_t, uint64_t, \
      uint64_t, uint64_t, uint64_t);
VL_QUANTIZED_CONVOLUTION_INSTANCES(extern, int8_t)
VL_QUANTIZED_CONVOLUTION_INSTANCES(extern, uint8_t)

}  // namespace npu_alu
