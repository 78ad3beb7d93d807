/*
 * Works out the decisions and checks that surround a convolution's arithmetic, without touching
 * element data or keeping state between calls. In the Conv2d path the element kinds first pick a
 * kernel; an 8-bit one then gets its requantization record, whose input zero point becomes the pad
 * value. The window check needs the sizes after padding, so it runs between the pad and the
 * convolution, and the size comparison runs on the finished result. Failures come back as reports.
 */
#include "npu-executor-common/conv/conv_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/arith.h"

namespace npu_executor_common {

ConvKernel select_conv_kernel(const npu_ir_common::TensorLike& input, const npu_ir_common::TensorLike& filter,
                              const npu_ir_common::TensorLike& bias, const npu_ir_common::TensorLike& output) {
  using npu_ir_common::ElementKind;
  // The bias kind is separate because the 8-bit kernels take an Int32 bias, while the float
  // kernels take one of their own kind.
  const auto kinds_are = [&](ElementKind operands, ElementKind bias_kind) {
    return input.element_type.kind() == operands && filter.element_type.kind() == operands &&
           bias.element_type.kind() == bias_kind && output.element_type.kind() == operands;
  };
  if (kinds_are(ElementKind::Float32, ElementKind::Float32)) return ConvKernel::Float32;
  if (kinds_are(ElementKind::Bfloat16, ElementKind::Bfloat16)) return ConvKernel::Bfloat16;
  if (kinds_are(ElementKind::Uint8, ElementKind::Int32)) return ConvKernel::Uint8;
  if (kinds_are(ElementKind::Int8, ElementKind::Int32)) return ConvKernel::Int8;
  return ConvKernel::None;
}

vod_izodo::PadPair conv_pad_pair(uint64_t begin, uint64_t end) {
  constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return {static_cast<int64_t>(std::min(begin, kLargest)), static_cast<int64_t>(std::min(end, kLargest))};
}

base::Result<void, base::Report> check_conv_windows(std::span<const size_t> padded, std::span<const size_t> kernel,
                                                    std::span<const uint64_t> strides,
                                                    std::span<const uint64_t> dilations) {
  // Axes beyond the shortest of the four spans go unchecked, which keeps every index below in
  // range.
  const size_t axes = std::min({padded.size(), kernel.size(), strides.size(), dilations.size()});
  for (size_t axis = 0; axis < axes; ++axis) {
    // Must precede the subtraction below: 0 - 1 would wrap to the largest unsigned value.
    if (kernel[axis] == 0) return base::unexpected(base::Report(fmt::format("kernel({}) > 0", kernel[axis])));
    // Kernel 3 with dilation 2 gives span 4 and dilated size 5, so a padded size of 5 passes and 4
    // fails. A product or sum that overflows is reported as "overflow".
    const std::optional<uint64_t> span = base::checked_mul<uint64_t>(dilations[axis], kernel[axis] - 1);
    const std::optional<uint64_t> dilated = span ? base::checked_add<uint64_t>(*span, 1) : std::nullopt;
    if (!dilated || padded[axis] < *dilated) {
      return base::unexpected(base::Report(fmt::format("input({}) >= kernel({})", padded[axis],
                                                       dilated ? fmt::to_string(*dilated) : std::string("overflow"))));
    }
    if (strides[axis] == 0) return base::unexpected(base::Report("stride(0) > 0"));
  }
  return {};
}

base::Result<void, base::Report> check_conv_output_sizes(std::span<const size_t> computed,
                                                         std::span<const uint64_t> expected) {
  // Also false when the ranks differ, even if the shared leading sizes match.
  if (std::ranges::equal(computed, expected)) return {};
  return base::unexpected(base::Report(fmt::format("output shape([{}]) is not equal to expected shape([{}])",
                                                   fmt::join(computed, ", "), fmt::join(expected, ", "))));
}

template <class T>
base::Result<T, base::Report> zero_point_pad_value(int32_t zero_point) {
  // Compared while still 32 bits wide, since a cast first would wrap: 256 would become 0 for
  // uint8_t.
  if (zero_point < std::numeric_limits<T>::min() || zero_point > std::numeric_limits<T>::max()) {
    return base::unexpected(base::Report("out of range integral type conversion attempted"));
  }
  return static_cast<T>(zero_point);
}

template base::Result<int8_t, base::Report> zero_point_pad_value(int32_t);
template base::Result<uint8_t, base::Report> zero_point_pad_value(int32_t);

base::Result<npu_alu::ChannelRequantizeParams, base::Report> conv_requantization_record(
    const npu_ir_common::ElementType& input, const npu_ir_common::ElementType& filter,
    const npu_ir_common::ElementType& output) {
  // Input is read before output, so its error wins when both fail.
  const auto [input_zero_point, input_scale] = VL_TRY(input.checked_zero_point_and_scale());
  const auto [output_zero_point, output_scale] = VL_TRY(output.checked_zero_point_and_scale());
  return npu_alu::ChannelRequantizeParams::from_scales(filter.scales(), input_zero_point, filter.zero_points(),
                                                       output_zero_point, input_scale, output_scale);
}

}  // namespace npu_executor_common
