// Conv2d: the tensors' axes found by label. Every operand is re-laid into the working order
// Batch, Height, Width, Channel (the filter's labels standing for output channels, kernel
// rows, kernel columns and input channels per group), the result into the output's own label
// order. The 8-bit kinds fold a Group axis of the input and the output into their channels.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "npu-alu/conv_geometry.h"
#include "npu-alu/float_convolution.h"
#include "npu-alu/quantized_convolution.h"
#include "npu-executor-common/conv/conv.h"
#include "npu-executor-common/conv/conv_support.h"
#include "npu-executor-common/conv/relayout.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/shape/labeled_shape.h"
#include "npu-ir/operators/operator.h"
#include "vod-izodo/vector_isa.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::AxisLabelSet;
using npu_ir_common::IrBuffer;
using npu_ir_common::Shape;
using npu_ir_common::TensorLike;
using Conv2dBuffer = base::Result<IrBuffer, base::Report>;

// The view's axes, labelled `labels` in order, moved into the working order.
template <class T>
base::Result<base::NdView<T>, base::Report> to_working_order(const base::NdView<T>& view, const AxisLabelSet& labels) {
  const std::vector<uint64_t> order = VL_TRY(Shape::to_axis_map_layout(labels, npu_ir_common::layout_nhwc()));
  return nd_checked(view.permute(std::vector<size_t>(order.begin(), order.end())));
}

// A labelled shape with its Group axis folded into Channel.
base::Result<Shape, base::Report> implicit_groups(const Shape& shape) {
  const npu_ir_common::LabeledShape* labeled = VL_TRY(shape.as_labeled_shape());
  return Shape(VL_TRY(labeled->into_implicit_groups_shape()));
}

// The padded input in the working order.
template <class T>
base::Result<KeptPadding<T>, base::Report> padded_input(const TensorLike& input, const npu_ir::op::Conv2d& conv,
                                                        const T& pad_value) {
  const base::NdView<T> view = VL_TRY(input.aligned_view<T>());
  const AxisLabelSet labels = VL_TRY(input.shape.axis_labels());
  const base::NdView<T> working = VL_TRY(to_working_order(view, labels));
  const npu_ir_common::Padding& p = conv.padding;
  const vod_izodo::PadPair padding[] = {
      {0, 0}, conv_pad_pair(p.top, p.bottom), conv_pad_pair(p.left, p.right), {0, 0}};
  return KeptPadding<T>::of(working, padding, pad_value);
}

// The bias viewed as one axis.
template <class T>
base::Result<base::NdView<T>, base::Report> bias_axis(const TensorLike& bias) {
  const base::NdView<T> view = VL_TRY(bias.aligned_view<T>());
  VL_TRY(npu_alu::check_conv_bias(view.shape(), 0));
  return view;
}

// The window checks against the filter, after the reference's own argument checks (`checked`),
// so that its errors come first; the reference's output-size rule would stop on these.
template <class T>
base::Result<void, base::Report> check_windows(base::Result<void, base::Report> checked, const KeptPadding<T>& padded,
                                               const base::NdView<T>& filter, const npu_ir::op::Conv2d& conv) {
  VL_TRY(std::move(checked));
  if (padded.shape().size() != 4) return {};
  const uint64_t strides[] = {conv.stride.height, conv.stride.width};
  const uint64_t dilations[] = {conv.dilation.height, conv.dilation.width};
  return check_conv_windows(padded.shape().subspan(1, 2), filter.shape().subspan(1, 2), strides, dilations);
}

template <class T>
base::Result<base::NdView<T>, base::Report> working_filter(const TensorLike& filter) {
  const base::NdView<T> view = VL_TRY(filter.aligned_view<T>());
  const AxisLabelSet labels = VL_TRY(filter.shape.axis_labels());
  return to_working_order(view, labels);
}

// The axis order that moves the working order into `shape`'s label order.
base::Result<std::vector<size_t>, base::Report> output_order(const Shape& shape) {
  const AxisLabelSet labels = VL_TRY(shape.axis_labels());
  const std::vector<uint64_t> order = VL_TRY(Shape::to_axis_map_layout(npu_ir_common::layout_nhwc(), labels));
  return std::vector<size_t>(order.begin(), order.end());
}

// The order in which the float convolution writes its result for an output whose axes are
// `order` of the working order: channels-first where the output is Batch, Channel, Height, Width.
npu_alu::ConvOutputOrder result_order(std::span<const size_t> order) {
  return std::ranges::equal(order, std::array<size_t, 4>{0, 3, 1, 2}) ? npu_alu::ConvOutputOrder::ChannelsFirst
                                                                      : npu_alu::ConvOutputOrder::ChannelsLast;
}

// The result, written in `written` order, moved into the output's axis order `order` (from
// output_order), checked against the output's sizes.
template <class T>
Conv2dBuffer output_buffer(base::NdArray<T> result, npu_alu::ConvOutputOrder written, std::span<const size_t> order,
                           const Shape& shape) {
  base::NdView<T> working = result.view();
  if (written == npu_alu::ConvOutputOrder::ChannelsFirst) working = VL_TRY(nd_checked(working.permute({0, 2, 3, 1})));
  const base::NdView<T> moved = VL_TRY(nd_checked(working.permute(order)));
  VL_TRY(check_conv_output_sizes(moved.shape(), shape.to_sizes()));
  return row_major_buffer(std::move(result), moved);
}

template <class T>
Conv2dBuffer conv_2d_float(const TensorLike& input, const TensorLike& filter, const TensorLike& bias,
                           const TensorLike& output, const npu_ir::op::Conv2d& conv) {
  const KeptPadding<T> padded = VL_TRY(padded_input<T>(input, conv, T{}));
  const base::NdView<T> filter_view = VL_TRY(working_filter<T>(filter));
  const base::NdView<T> bias_view = VL_TRY(bias_axis<T>(bias));
  VL_TRY(check_windows(npu_alu::check_conv_2d_arguments(padded.shape(), filter_view.shape(), conv.groups), padded,
                       filter_view, conv));
  // The output's order chooses the order the result is written in; its error comes after the
  // convolution's.
  const base::Result<std::vector<size_t>, base::Report> axes = output_order(output.shape);
  const npu_alu::ConvOutputOrder order = axes ? result_order(*axes) : npu_alu::ConvOutputOrder::ChannelsLast;
  base::NdArray<T> result = VL_TRY(
      npu_alu::convolution_2d_reference<T>(padded.view(), filter_view, bias_view, conv.stride.height, conv.stride.width,
                                           conv.dilation.height, conv.dilation.width, conv.groups, order,
                                           vod_izodo::vector_isa(), padded.known_finite(),
                                           npu_alu::ZeroRows{conv.padding.top, conv.padding.bottom}));
  if (!axes) return base::unexpected(axes.error());
  return output_buffer(std::move(result), order, *axes, output.shape);
}

template <class T>
Conv2dBuffer conv_2d_quantized(const TensorLike& input, const TensorLike& filter, const TensorLike& bias,
                               const TensorLike& output, const npu_ir::op::Conv2d& conv) {
  const npu_alu::ChannelRequantizeParams params =
      VL_TRY(conv_requantization_record(input.element_type, filter.element_type, output.element_type));
  TensorLike grouped_input = input;
  grouped_input.shape = VL_TRY(implicit_groups(input.shape));
  const T pad_value = VL_TRY(zero_point_pad_value<T>(params.input_zero_point));
  const KeptPadding<T> padded = VL_TRY(padded_input<T>(grouped_input, conv, pad_value));
  const base::NdView<T> filter_view = VL_TRY(working_filter<T>(filter));
  const base::NdView<int32_t> bias_view = VL_TRY(bias_axis<int32_t>(bias));
  VL_TRY(check_windows(npu_alu::check_quantized_conv_2d_arguments(padded.shape(), filter_view.shape(), conv.groups),
                       padded, filter_view, conv));
  base::NdArray<T> result = VL_TRY(npu_alu::quantized_convolution_2d_reference<T>(
      params, padded.view(), filter_view, bias_view, conv.stride.height, conv.stride.width, conv.dilation.height,
      conv.dilation.width, conv.groups));
  const Shape output_shape = VL_TRY(implicit_groups(output.shape));
  const std::vector<size_t> axes = VL_TRY(output_order(output_shape));
  return output_buffer(std::move(result), npu_alu::ConvOutputOrder::ChannelsLast, axes, output_shape);
}

}  // namespace

Conv2dBuffer calculate_conv_2d(const npu_ir::op::Conv2d& conv, const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(conv.input));
  const TensorLike* filter = VL_TRY(tensors.get(conv.filter));
  const TensorLike* bias = VL_TRY(tensors.get(conv.bias));
  const TensorLike* output = VL_TRY(tensors.get(conv.output));
  switch (select_conv_kernel(*input, *filter, *bias, *output)) {
    case ConvKernel::Float32: return conv_2d_float<float>(*input, *filter, *bias, *output, conv);
    case ConvKernel::Bfloat16: return conv_2d_float<npu_ir_common::bf16>(*input, *filter, *bias, *output, conv);
    case ConvKernel::Uint8: return conv_2d_quantized<uint8_t>(*input, *filter, *bias, *output, conv);
    case ConvKernel::Int8: return conv_2d_quantized<int8_t>(*input, *filter, *bias, *output, conv);
    case ConvKernel::None: break;
  }
  return base::unexpected(base::Report("not implemented: Conv2d"));
}

}  // namespace npu_executor_common
