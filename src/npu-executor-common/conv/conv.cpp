// Conv: channels-first tensors by position. The forward order [0, 2, .., n-1, 1] brings the
// channel axis last for the reference convolution, the backward order [0, n-1, 1, .., n-2]
// brings it back (the float convolution writes its result channels-first itself).
#include "npu-executor-common/conv/conv.h"

#include <fmt/format.h>

#include <vector>

#include "base/debug.h"
#include "npu-alu/conv_geometry.h"
#include "npu-alu/float_convolution.h"
#include "npu-alu/quantized_convolution.h"
#include "npu-executor-common/conv/conv_support.h"
#include "npu-executor-common/conv/relayout.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using ConvBuffer = base::Result<IrBuffer, base::Report>;

// Entry i of an order names the source axis that becomes axis i. The two orders undo each other:
// for rank 4, forward is [0, 2, 3, 1] and backward [0, 3, 1, 2].
struct ChannelOrders {
  std::vector<size_t> forward;
  std::vector<size_t> backward;
};

// Needs a rank of at least 2: at rank 0 the subtraction would wrap, and at rank 1 forward would
// name an axis that does not exist. At rank 2 both orders are [0, 1], the identity.
ChannelOrders channel_orders(size_t rank) {
  ChannelOrders orders{{0}, {0, rank - 1}};
  for (size_t axis = 2; axis < rank; ++axis) orders.forward.push_back(axis);
  orders.forward.push_back(1);
  for (size_t axis = 1; axis + 1 < rank; ++axis) orders.backward.push_back(axis);
  return orders;
}

// The padded channels-last input and the channels-last filter.
template <class T>
struct ChannelsLast {
  // The input is held in its padded form, while the filter is only a view, so the filter's tensor
  // must outlive this struct.
  KeptPadding<T> input;
  base::NdView<T> filter;
  ChannelOrders orders;
};

// Moves both operands to channels-last and pads the input with pad_value. The filter gets the same
// axis order as the input, so its rank must match.
template <class T>
base::Result<ChannelsLast<T>, base::Report> channels_last(const TensorLike& input, const TensorLike& filter,
                                                          const npu_ir::op::Conv& conv, const T& pad_value) {
  const base::NdView<T> input_view = VL_TRY(input.aligned_view<T>());
  const size_t rank = input_view.rank();
  // Must come before channel_orders, which relies on this lower bound.
  if (rank < 2) return base::unexpected(base::Report(fmt::format("input ndim({}) should be at least 2", rank)));
  ChannelOrders orders = channel_orders(rank);
  // The pairs are in channels-last order, with none for the batch and channel axes: spatial pads
  // (1, 1) and (2, 2) give (0, 0), (1, 1), (2, 2), (0, 0). That is why the input is permuted
  // before it is padded.
  std::vector<vod_izodo::PadPair> padding{{0, 0}};
  for (const npu_ir_common::GeneralPadding& pad : conv.general_padding) {
    padding.push_back(conv_pad_pair(pad.begin, pad.end));
  }
  padding.emplace_back(0, 0);
  const base::NdView<T> moved = VL_TRY(nd_checked(input_view.permute(orders.forward)));
  KeptPadding<T> padded = VL_TRY(KeptPadding<T>::of(moved, padding, pad_value));
  const base::NdView<T> filter_view = VL_TRY(filter.aligned_view<T>());
  // Tested before the permutation below, which reuses the order built for the input's rank.
  if (filter_view.rank() != rank) {
    return base::unexpected(
        base::Report(fmt::format("input ndim({}) is not equal to weight ndim({}).", rank, filter_view.rank())));
  }
  const base::NdView<T> filter_moved = VL_TRY(nd_checked(filter_view.permute(orders.forward)));
  return ChannelsLast<T>{std::move(padded), filter_moved, std::move(orders)};
}

// The bias viewed as one axis, then the reference's argument checks and the operator's windows
// (which the reference's output-size rule would stop on).
template <class B, class T>
base::Result<base::NdView<B>, base::Report> checked_bias(const ChannelsLast<T>& operands, const TensorLike& bias,
                                                         const npu_ir::op::Conv& conv) {
  // B is a separate type because the quantized kernels take an int32_t bias beside 8-bit operands,
  // while the float kernels use one type for all.
  const base::NdView<B> bias_view = VL_TRY(bias.aligned_view<B>());
  VL_TRY(npu_alu::check_conv_bias(bias_view.shape(), 0));
  const std::span<const size_t> input = operands.input.shape();
  const std::span<const size_t> filter = operands.filter.shape();
  VL_TRY(npu_alu::check_conv_arguments(input, filter, conv.general_stride.size(), conv.general_dilation.size(),
                                       conv.groups));
  // The checked input sizes already include the padding. Dropping the first and last axis leaves
  // the spatial ones: [1, 34, 34, 3] gives [34, 34]. The subtraction cannot wrap, since
  // channels_last refuses ranks below 2.
  VL_TRY(check_conv_windows(input.subspan(1, input.size() - 2), filter.subspan(1, filter.size() - 2),
                            conv.general_stride, conv.general_dilation));
  return bias_view;
}

// `result` ([N, P1.., O], or already [N, O, P1..] where `first` is true) channels-first, in
// row-major order of the output's aligned sizes. An output whose sizes are its aligned ones
// (no aligned tail) and that lays them out otherwise (strides, an offset) receives it at its
// own positions.
template <class T>
ConvBuffer channels_first_buffer(base::NdArray<T> result, const ChannelOrders& orders, const TensorLike& output,
                                 bool first = false) {
  // moved is a view of result's elements, so result has to stay alive until row_major_buffer takes
  // both.
  const base::NdView<T> moved = first ? result.view() : VL_TRY(nd_checked(result.view().permute(orders.backward)));
  const std::vector<uint64_t> sizes = output.shape.axis_sizes();
  // The sizes must agree before any elements are laid out for the output.
  VL_TRY(check_conv_output_sizes(moved.shape(), sizes));
  IrBuffer dense = row_major_buffer(std::move(result), moved);
  // An output with an aligned tail, say 60 elements on an axis aligned to 64, returns here with
  // the dense buffer of the aligned sizes.
  if (sizes != output.shape.to_sizes()) return dense;
  return dense_in_layout_of(output, std::move(dense));
}

// Pads with T{}, which is zero, and takes a bias of the operands' own type.
template <class T>
ConvBuffer conv_float(const TensorLike& input, const TensorLike& filter, const TensorLike& bias,
                      const TensorLike& output, const npu_ir::op::Conv& conv) {
  const ChannelsLast<T> operands = VL_TRY(channels_last<T>(input, filter, conv, T{}));
  // The inner parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  const base::NdView<T> bias_view = VL_TRY((checked_bias<T, T>(operands, bias, conv)));
  base::NdArray<T> result = VL_TRY(
      npu_alu::convolution_reference<T>(operands.input.view(), operands.filter, bias_view, conv.general_stride,
                                        conv.general_dilation, conv.groups, npu_alu::ConvOutputOrder::ChannelsFirst));
  // The reference was asked for channels-first output, so true skips the backward permutation;
  // applying it would scramble the axes.
  return channels_first_buffer(std::move(result), operands.orders, output, true);
}

// The requantization record comes first because the pad value depends on its input zero point.
// Padding must stand for a real zero: with a zero point of 128, the pads hold 128 and contribute
// 128 - 128 = 0.
template <class T>
ConvBuffer conv_quantized(const TensorLike& input, const TensorLike& filter, const TensorLike& bias,
                          const TensorLike& output, const npu_ir::op::Conv& conv) {
  const npu_alu::ChannelRequantizeParams params =
      VL_TRY(conv_requantization_record(input.element_type, filter.element_type, output.element_type));
  const T pad_value = VL_TRY(zero_point_pad_value<T>(params.input_zero_point));
  const ChannelsLast<T> operands = VL_TRY(channels_last<T>(input, filter, conv, pad_value));
  const base::NdView<int32_t> bias_view = VL_TRY((checked_bias<int32_t, T>(operands, bias, conv)));
  base::NdArray<T> result =
      VL_TRY(npu_alu::quantized_convolution_reference<T>(params, operands.input.view(), operands.filter, bias_view,
                                                         conv.general_stride, conv.general_dilation, conv.groups));
  // This result is channels-last, so the backward order is applied.
  return channels_first_buffer(std::move(result), operands.orders, output);
}

}  // namespace

// Looks up the four tensors, failing on the first lookup that does, and picks a kernel for them.
// The output tensor supplies the type, sizes and layout only; the result is returned as a buffer
// and not written to it.
ConvBuffer calculate_conv(const npu_ir::op::Conv& conv, const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(conv.input));
  const TensorLike* filter = VL_TRY(tensors.get(conv.filter));
  const TensorLike* bias = VL_TRY(tensors.get(conv.bias));
  const TensorLike* output = VL_TRY(tensors.get(conv.output));
  switch (select_conv_kernel(*input, *filter, *bias, *output)) {
    case ConvKernel::Float32: return conv_float<float>(*input, *filter, *bias, *output, conv);
    case ConvKernel::Bfloat16: return conv_float<npu_ir_common::bf16>(*input, *filter, *bias, *output, conv);
    case ConvKernel::Uint8: return conv_quantized<uint8_t>(*input, *filter, *bias, *output, conv);
    case ConvKernel::Int8: return conv_quantized<int8_t>(*input, *filter, *bias, *output, conv);
    // Leaves the switch for the error below, which lists the four element types.
    case ConvKernel::None: break;
  }
  return base::unexpected(
      base::Report(fmt::format("not implemented: ({}, {}, {}, {})", base::debug_string(input->element_type),
                               base::debug_string(filter->element_type), base::debug_string(bias->element_type),
                               base::debug_string(output->element_type))));
}

}  // namespace npu_executor_common
