// Reference convolutions of f32 and bf16 arrays, bit for bit: every product is added to
// the accumulator singly in the weight's row-major order (no fused multiply-add, no wider
// accumulator, no reordering). Channels-last: input [N, S1.., C], weight [O, K1.., Cg],
// bias [>= channels computed], output [N, P1.., O]. Nothing is padded. bf16 rounds every
// product and every partial sum to bf16 (bf16_rounding.h). f32 folds in register tiles of
// the vectors of `tiles` (at most the processor's own), with the same bits for each. The
// output is channels-last, or channels-first ([N, O, P1..]) where `order` asks for it.
#pragma once

#include <cstdint>
#include <span>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/scalar_half.h"
#include "vod-izodo/vector_isa.h"

namespace npu_alu {

enum class ConvOutputOrder : uint8_t { ChannelsLast, ChannelsFirst };

// Any number of spatial axes; output channels past groups x (O / groups) stay +0.
template <class T>
base::Result<base::NdArray<T>, base::Report> convolution_reference(
    base::NdView<T> input, base::NdView<T> weight, base::NdView<T> bias, std::span<const uint64_t> strides,
    std::span<const uint64_t> dilations, uint64_t groups, ConvOutputOrder order = ConvOutputOrder::ChannelsLast,
    vod_izodo::VectorIsa tiles = vod_izodo::vector_isa());

// Rows at the top and at the bottom of an input's first spatial axis that the caller knows to
// hold only zeros (padding): the two-dimensional form, which skips every product with a zero
// operand, need not look at them.
struct ZeroRows {
  uint64_t top = 0;
  uint64_t bottom = 0;
};

// Four-axis arrays; a product with a zero operand (either sign) is skipped, so 0 x inf and
// 0 x NaN leave the accumulator unchanged. `finite_input`: the caller knows that every input
// element is finite (as a padded copy that checked what it wrote), so that it is not checked
// again; false where it does not know. `zero_rows` (at most the input's rows): rows known to
// be zeros, whose products the tiles leave out where a whole tile's inputs of a run of taps
// lie in them.
template <class T>
base::Result<base::NdArray<T>, base::Report> convolution_2d_reference(
    base::NdView<T> input, base::NdView<T> weight, base::NdView<T> bias, uint64_t stride_height, uint64_t stride_width,
    uint64_t dilation_height, uint64_t dilation_width, uint64_t groups,
    ConvOutputOrder order = ConvOutputOrder::ChannelsLast, vod_izodo::VectorIsa tiles = vod_izodo::vector_isa(),
    bool finite_input = false, ZeroRows zero_rows = {});

#define VL_FLOAT_CONVOLUTION_INSTANCES(PREFIX, T)                                                              \
  PREFIX template base::Result<base::NdArray<T>, base::Report> convolution_reference(                          \
      base::NdView<T>, base::NdView<T>, base::NdView<T>, std::span<const uint64_t>, std::span<const uint64_t>, \
      uint64_t, ConvOutputOrder, vod_izodo::VectorIsa);                                                        \
  PREFIX template base::Result<base::NdArray<T>, base::Report> convolution_2d_reference(                       \
      base::NdView<T>, base::NdView<T>, base::NdView<T>, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,     \
      ConvOutputOrder, vod_izodo::VectorIsa, bool, ZeroRows);
VL_FLOAT_CONVOLUTION_INSTANCES(extern, float)
VL_FLOAT_CONVOLUTION_INSTANCES(extern, npu_ir_common::bf16)

}  // namespace npu_alu
