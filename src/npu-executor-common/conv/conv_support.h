// The steps both convolutions share around the reference arithmetic: the window-size checks
// of the padded input, the comparison of the computed sizes with the output tensor's, the pad
// value of an 8-bit zero point, the per-channel requantization record, and the result laid
// out row-major as a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-alu/requantize_params.h"
#include "npu-executor-common/conv/relayout.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

// The kernel that (input, filter, bias, output) select by their element kinds.
enum class ConvKernel : uint8_t { Float32, Bfloat16, Uint8, Int8, None };
ConvKernel select_conv_kernel(const npu_ir_common::TensorLike& input, const npu_ir_common::TensorLike& filter,
                              const npu_ir_common::TensorLike& bias, const npu_ir_common::TensorLike& output);

// An array error as a report of its text.
template <class T>
base::Result<T, base::Report> nd_checked(base::NdResult<T> result) {
  if (!result) return base::unexpected(base::Report(fmt::format("{}", result.error())));
  return *std::move(result);
}

// A padding's (begin, end) element counts as a pair of the signed pad. A count past the largest
// signed 64-bit value is that value, a size no allocation holds, not a wrapped negative count,
// which the pad would take for a crop.
vod_izodo::PadPair conv_pad_pair(uint64_t begin, uint64_t end);

// Per spatial axis: "kernel({}) > 0" for an empty kernel, "input({}) >= kernel({})" when the
// padded input is smaller than the dilated kernel (its size dilation x (kernel - 1) + 1),
// "stride(0) > 0" for a stride of 0.
base::Result<void, base::Report> check_conv_windows(std::span<const size_t> padded, std::span<const size_t> kernel,
                                                    std::span<const uint64_t> strides,
                                                    std::span<const uint64_t> dilations);

// "output shape({}) is not equal to expected shape({})" unless the sizes agree.
base::Result<void, base::Report> check_conv_output_sizes(std::span<const size_t> computed,
                                                         std::span<const uint64_t> expected);

// The input's zero point as a stored 8-bit value: "out of range integral type conversion
// attempted" outside the kind's range.
template <class T>
base::Result<T, base::Report> zero_point_pad_value(int32_t zero_point);

// The record of a quantized convolution from the element types of its tensors: the input's and
// the output's single parameter, the filter's parameter per output channel. A tensor without
// a single parameter (input, output) is its type's error.
base::Result<npu_alu::ChannelRequantizeParams, base::Report> conv_requantization_record(
    const npu_ir_common::ElementType& input, const npu_ir_common::ElementType& filter,
    const npu_ir_common::ElementType& output);

// The view's elements in row-major order as a new buffer.
template <class T>
npu_ir_common::IrBuffer row_major_buffer(base::NdView<T> view) {
  return npu_ir_common::IrBuffer::from_vec(row_major_copy(view).into_elements());
}

// The same for a view of `array`: the array's own storage, without a copy, where the view is
// the whole array in row-major order.
template <class T>
npu_ir_common::IrBuffer row_major_buffer(base::NdArray<T>&& array, base::NdView<T> view) {
  if (view.layout().offset == 0 && view.size() == array.size() && base::is_row_major_contiguous(view.layout())) {
    return npu_ir_common::IrBuffer::from_vec(std::move(array).into_elements());
  }
  return row_major_buffer(view);
}

extern template base::Result<int8_t, base::Report> zero_point_pad_value(int32_t);
extern template base::Result<uint8_t, base::Report> zero_point_pad_value(int32_t);

}  // namespace npu_executor_common
