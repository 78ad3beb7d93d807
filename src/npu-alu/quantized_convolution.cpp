/*
 * Computes reference quantized convolutions in 32-bit integer arithmetic, for any window the
 * geometry describes and for a two-dimensional form that can trace each output element. Both forms
 * check their arguments, bring the requantization record to one entry per output channel, and copy
 * the arrays into flat row-major vectors that the geometry's indices address. For each output
 * element the products are added to the channel's bias, and the sum is requantized, offset and
 * clamped to the element type. A partial sum that leaves 32 bits ends the call with an error
 * instead of an array.
 */
#include "npu-alu/quantized_convolution.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/arith.h"
#include "base/event.h"
#include "npu-alu/conv_geometry.h"
#include "npu-alu/conv_shape.h"
#include "npu-alu/fixed_point.h"

namespace npu_alu {

namespace {

using base::Report;

constexpr std::string_view kTraceTarget = "npu_alu::quantization::convolution";

// The requantization of every output channel: the record's lists as they are when they
// hold one entry per channel (none for a weight without output channels), else their first
// entries repeated.
struct ChannelLists {
  std::vector<int32_t> multipliers;
  std::vector<int8_t> shifts;
  std::vector<int32_t> weight_zero_points;
};

// One multiplier for eight channels becomes eight copies of it, and the shifts and zero points are
// spread alike. The lengths are compared before anything is indexed, so that one channel index is
// valid in all three lists.
base::Result<ChannelLists, Report> channel_lists(const ChannelRequantizeParams& params, size_t channels) {
  const size_t length = params.multipliers.size();
  if (length == 0 && channels != 0) return base::unexpected(Report("the requantization record has no multipliers"));
  if (params.shifts.size() != length || params.weight_zero_points.size() != length) {
    return base::unexpected(Report(fmt::format(
        "the requantization record's multipliers({}), shifts({}) and weight zero points({}) differ in length", length,
        params.shifts.size(), params.weight_zero_points.size())));
  }
  // An empty record for zero channels returns here, so the indexing of entry 0 below is reached
  // only with at least one entry.
  if (length == channels) return ChannelLists{params.multipliers, params.shifts, params.weight_zero_points};
  return ChannelLists{std::vector<int32_t>(channels, params.multipliers[0]),
                      std::vector<int8_t>(channels, params.shifts[0]),
                      std::vector<int32_t>(channels, params.weight_zero_points[0])};
}

// Elements in row-major order widened to 32 bits (sign- or zero-extended) minus `zero_point`.
template <class T>
std::vector<int32_t> widened(base::NdView<T> view, int32_t zero_point) {
  std::vector<int32_t> out;
  out.reserve(view.size());
  // The extension follows the signedness of T: the byte 0xFF widens to -1 as int8_t and to 255 as
  // uint8_t. With a zero point of 128, an unsigned 200 becomes 72.
  view.for_each([&](T value) { out.push_back(base::wrapping_sub(int32_t{value}, zero_point)); });
  return out;
}

std::vector<int32_t> contiguous(base::NdView<int32_t> view) {
  std::vector<int32_t> out(view.size());
  view.copy_to(out);
  return out;
}

// The bias named is the channel's starting value, not the partial sum at which the addition
// failed.
Report overflow_error(int32_t bias) {
  return Report(fmt::format("overflow occurred during accumulation, bias: {}", bias));
}

// Clamping happens on the 32-bit value, before the narrowing cast could drop high bits: for int8_t
// 300 gives 127 and -200 gives -128, for uint8_t -5 gives 0.
template <class T>
T saturate(int32_t value) {
  return static_cast<T>(std::clamp<int32_t>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The arrays and parameters of one call, as both convolutions read them.
template <class T>
struct QuantizedOperands {
  ConvGeometry geometry;
  ChannelLists channels;
  std::vector<int32_t> input;   // x - input zero point
  // Kept raw, unlike the input, because the weight zero point can differ per output channel;
  // product subtracts it.
  std::vector<int32_t> weight;  // w
  std::vector<int32_t> bias;
  int32_t output_zero_point = 0;

  // The product of one pair, and the requantized, offset accumulator (before saturation).
  int32_t product(size_t oc, size_t in, size_t w) const {
    // A weight of 5 with zero point 3 and an offset input of 72 give 2 x 72 = 144. The product
    // itself wraps; only the sums in accumulate are checked for overflow.
    return base::wrapping_mul(base::wrapping_sub(weight[w], channels.weight_zero_points[oc]), input[in]);
  }
  int32_t requantize(size_t oc, int32_t acc) const {
    return base::wrapping_add(multiply_by_quantized_multiplier(acc, channels.multipliers[oc], channels.shifts[oc]),
                              output_zero_point);
  }
  // The accumulator of one output element, or nothing when a partial sum overflows.
  std::optional<int32_t> accumulate(size_t oc, size_t input_base) const {
    // The sum starts from the bias, so the order of the products matters: with a bias of
    // 2147483647, products of 1 and then -1 fail at the first addition, although the total would
    // fit.
    int32_t acc = bias[oc];
    const bool fits = geometry.for_each_product(input_base, geometry.weight_base(oc), [&](size_t in, size_t w) {
      const std::optional<int32_t> sum = base::checked_add(acc, product(oc, in, w));
      if (sum) acc = *sum;
      // Returning false stops the walk and is what makes fits false.
      return sum.has_value();
    });
    if (!fits) return std::nullopt;
    return acc;
  }
};

// The braces fill the fields in declaration order, so a reordering of QuantizedOperands must be
// matched here. The weight is widened with zero point 0, which leaves its offset to product.
template <class T>
QuantizedOperands<T> operands(ConvGeometry geometry, ChannelLists channels, const ChannelRequantizeParams& params,
                              base::NdView<T> input, base::NdView<T> weight, base::NdView<int32_t> bias) {
  return {std::move(geometry), std::move(channels), widened(input, params.input_zero_point),
          widened(weight, 0),  contiguous(bias),    params.output_zero_point};
}

template <class T>
base::Result<base::NdArray<T>, Report> zero_output(std::span<const size_t> shape) {
  base::NdResult<base::NdArray<T>> output = base::NdArray<T>::filled(shape, T{0});
  if (!output) return base::unexpected(Report(fmt::format("{}", output.error())));
  return *std::move(output);
}

// The debug trace of one output element of the two-dimensional convolution.
struct TraceWindow {
  // Filled by position at the call, so the order of these fields matters. The kernel sizes are the
  // dilated extents, and the input row and column are the window's first element.
  uint64_t slice, group, depth, row, column, kernel_height, kernel_width, input_row, input_column, channel;
  int32_t bias;
};

void trace(const std::string& message) {
  // The guard keeps the span entered until the function returns, so the event below is emitted
  // inside it.
  const auto guard = base::log::Span(base::log::Level::Debug, kTraceTarget, "conv_calc").enter();
  VL_DEBUG(kTraceTarget, "{}", message);
}

// Repeats the walk of accumulate with the same bases, so the pairs appear in the order in which
// their products are added. The callback returns true throughout, so the whole window is listed
// even if the sum later overflows.
template <class T>
void trace_window(const QuantizedOperands<T>& q, const TraceWindow& at, size_t oc, size_t input_base) {
  std::string pairs;
  size_t t = 0;
  q.geometry.for_each_product(input_base, q.geometry.weight_base(oc), [&](size_t in, size_t w) {
    // A new line starts at pairs 0, 32, 64 and so on, headed by the pair's index.
    if (t % 32 == 0) fmt::format_to(std::back_inserter(pairs), "\n{}:\t", t);
    // The casts to unsigned print the two's complement word: -1 appears as FFFFFFFF.
    fmt::format_to(std::back_inserter(pairs), "({:X},{:X}), ", static_cast<uint32_t>(q.input[in]),
                   static_cast<uint32_t>(base::wrapping_sub(q.weight[w], q.channels.weight_zero_points[oc])));
    ++t;
    return true;
  });
  trace(
      fmt::format("\nslice:  NxHP[{}],\ncommon: G[{}], |C|={},\ninput:  H[{}.._+{}]W[{}.._+{}],\noutput: "
                  "H[{}]W[{}]C[{}],\ninput_slice X weight_slice: {},\nbias: {:X},\n{:28}",
                  at.slice, at.group, at.depth, at.row, at.kernel_height, at.column, at.kernel_width, at.input_row,
                  at.input_column, at.channel, pairs, static_cast<uint32_t>(at.bias), ""));
}

}  // namespace

template <class T>
base::Result<base::NdArray<T>, Report> quantized_convolution_reference(
    const ChannelRequantizeParams& params, base::NdView<T> input, base::NdView<T> weight, base::NdView<int32_t> bias,
    std::span<const uint64_t> strides, std::span<const uint64_t> dilations, uint64_t groups) {
  // Must come first: the weight's first dimension is read and the geometry built from these shapes
  // just below.
  if (auto checked = check_conv_arguments(input.shape(), weight.shape(), strides.size(), dilations.size(), groups);
      !checked) {
    return base::unexpected(std::move(checked).error());
  }
  ChannelLists channels = VL_TRY(channel_lists(params, weight.shape()[0]));
  ConvGeometry geometry = ConvGeometry::make(input.shape(), weight.shape(), strides, dilations, groups);
  if (auto checked = check_conv_bias(bias.shape(), geometry.groups * geometry.group_outputs); !checked) {
    return base::unexpected(std::move(checked).error());
  }
  // The geometry and the lists are moved from here, so everything after reads them through q.
  const QuantizedOperands<T> q = operands(std::move(geometry), std::move(channels), params, input, weight, bias);
  base::NdArray<T> output = VL_TRY(zero_output<T>(q.geometry.output_shape()));
  std::span<T> out = output.elements();
  // The callback can only return a bool, so the error leaves the walk through this variable; the
  // first overflow met is the one reported.
  std::optional<Report> overflow;
  q.geometry.for_each_output_by_group([&](size_t b, size_t g, size_t oc, size_t p) {
    const std::optional<int32_t> acc = q.accumulate(oc, q.geometry.input_base(b, p, g));
    if (!acc) {
      overflow = overflow_error(q.bias[oc]);
      return false;
    }
    out[q.geometry.output_index(b, p, oc)] = saturate<T>(q.requantize(oc, *acc));
    return true;
  });
  if (overflow) return base::unexpected(std::move(*overflow));
  return output;
}

template <class T>
base::Result<base::NdArray<T>, Report> quantized_convolution_2d_reference(
    const ChannelRequantizeParams& params, base::NdView<T> input, base::NdView<T> weight, base::NdView<int32_t> bias,
    uint64_t stride_height, uint64_t stride_width, uint64_t dilation_height, uint64_t dilation_width, uint64_t groups) {
  if (auto checked = check_quantized_conv_2d_arguments(input.shape(), weight.shape(), groups); !checked) {
    return base::unexpected(std::move(checked).error());
  }
  const size_t rank = input.rank();
  const size_t out_channels = weight.shape()[0];
  // Has to precede the remainder below, which would divide by zero.
  if (groups == 0) return base::unexpected(Report("groups must not be 0"));
  if (out_channels % groups != 0) {
    return base::unexpected(
        Report(fmt::format("output channels({}) should be a multiple of groups({})", out_channels, groups)));
  }
  if (dilation_height == 0 || dilation_width == 0) {
    return base::unexpected(
        Report(fmt::format("dilation height({}) and width({}) should not be 0", dilation_height, dilation_width)));
  }
  ChannelLists channels = VL_TRY(channel_lists(params, out_channels));
  if (auto checked = check_conv_bias(bias.shape(), out_channels); !checked) {
    return base::unexpected(std::move(checked).error());
  }

  base::NdDims shape(input.shape().begin(), input.shape().end());
  // A rank 3 input is treated as a batch of one: {32, 32, 3} becomes {1, 32, 32, 3}. A leading 1
  // leaves row-major indices unchanged, so the input view itself needs no reshaping.
  if (rank == 3) shape.insert(shape.begin(), 1);
  const uint64_t strides[] = {stride_height, stride_width};
  const uint64_t dilations[] = {dilation_height, dilation_width};
  ConvGeometry geometry = ConvGeometry::make(shape, weight.shape(), strides, dilations, groups);
  const QuantizedOperands<T> q = operands(std::move(geometry), std::move(channels), params, input, weight, bias);
  const ConvGeometry& g = q.geometry;
  // The dilated extents serve only the trace; a kernel of 3 with dilation 2 spans 5 elements.
  const uint64_t kernel_height = dilated_kernel_size(weight.shape()[1], dilation_height);
  const uint64_t kernel_width = dilated_kernel_size(weight.shape()[2], dilation_width);
  std::vector<size_t> output_shape = g.output_shape();
  base::NdArray<T> output = VL_TRY(zero_output<T>(output_shape));
  std::span<T> out = output.elements();
  const uint64_t width = g.output_spatial[1];
  for (size_t b = 0; b < g.batch; ++b) {
    for (size_t p = 0; p < g.output_positions; ++p) {
      for (size_t oc = 0; oc < g.out_channels; ++oc) {
        // With 4 outputs per group, output channel 6 belongs to group 1.
        const size_t group = oc / g.group_outputs;
        const size_t input_base = g.input_base(b, p, group);
        const bool tracing = base::log::enabled(base::log::Level::Debug);
        // The window is traced before it is summed, so an element whose sum overflows still has
        // its operands in the log.
        if (tracing) {
          // Positions count row by row: with an output width of 5, position 7 is row 1, column 2.
          const uint64_t row = p / width;
          const uint64_t column = p % width;
          trace_window(q,
                       {params.slice, group, g.group_channels, row, column, kernel_height, kernel_width,
                        row * stride_height, column * stride_width, oc, q.bias[oc]},
                       oc, input_base);
        }
        const std::optional<int32_t> acc = q.accumulate(oc, input_base);
        if (!acc) return base::unexpected(overflow_error(q.bias[oc]));
        const int32_t quantized = q.requantize(oc, *acc);
        if (tracing) {
          trace(fmt::format("\nacc: {},\nquantized: {} (multiplier({}), left_shift({}), output_offset({})),\n{:28}",
                            *acc, quantized, q.channels.multipliers[oc], int{q.channels.shifts[oc]},
                            q.output_zero_point, ""));
        }
        out[g.output_index(b, p, oc)] = saturate<T>(quantized);
      }
    }
  }
  // Drops the batch dimension added above; the element count stays the same, so the result is
  // unwrapped without a check.
  if (rank == 3) return base::NdArray<T>::from_elements(std::span(output_shape).subspan(1), out).value();
  return output;
}

// The template bodies are in this source file, so the element types that other sources call them
// with are instantiated here.
VL_QUANTIZED_CONVOLUTION_INSTANCES(, int8_t)
VL_QUANTIZED_CONVOLUTION_INSTANCES(, uint8_t)

}  // namespace npu_alu
