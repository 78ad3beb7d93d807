/*
 * Works out sliding-window sizes forwards and backwards, merges shapes by broadcasting, and pads
 * an array along one axis. The convolution sizes all rest on the dilated kernel, the span of input
 * one window covers. Invalid window arguments stop the program, whereas incompatible shapes give
 * an empty optional and an oversized padded array gives an error.
 */
#include "npu-alu/conv_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/arith.h"
#include "base/panic.h"

namespace npu_alu {

namespace {

void check_kernel(uint64_t kernel) {
  if (kernel == 0) base::panic(fmt::format("kernel({}) > 0", kernel));
}

}  // namespace

uint64_t dilated_kernel_size(uint64_t kernel, uint64_t dilation) {
  check_kernel(kernel);
  // Checked: a wrapped extent would let windows reach past the input.
  return base::strict_add(base::strict_mul(dilation, kernel - 1), uint64_t{1});
}

// Counts the window starts that fit: input 7, kernel 3, stride 2 and dilation 2 give a dilated
// kernel of 5 and (7 - 5) / 2 + 1 = 2.
uint64_t conv_output_size(uint64_t input, uint64_t kernel, uint64_t stride, uint64_t dilation) {
  const uint64_t dilated = dilated_kernel_size(kernel, dilation);
  // Must precede the subtraction below, which is unsigned and would wrap. The message reports the
  // dilated size as the kernel.
  if (input < dilated) base::panic(fmt::format("input({}) >= kernel({})", input, dilated));
  if (stride == 0) base::panic_divide_by_zero();
  return (input - dilated) / stride + 1;
}

std::pair<uint64_t, uint64_t> conv_input_range(uint64_t output, uint64_t kernel, uint64_t stride, uint64_t dilation) {
  if (stride < 1) base::panic_assertion_failed("stride >= 1");
  check_kernel(kernel);
  if (output == 0) base::panic("output should be greater than 0");
  // Inverts conv_output_size: output 2 with kernel 3, stride 2 and dilation 2 gives last = 4 + 4 =
  // 8 and the range 7 to 8. As output is at least 1, last is at least stride and the subtraction
  // below cannot wrap.
  const uint64_t last = base::strict_add(base::strict_mul(dilation, kernel - 1), base::strict_mul(output, stride));
  return {last - stride + 1, last};
}

ShapeDims conv_output_shape(std::span<const uint64_t> input, std::span<const uint64_t> kernel,
                            std::span<const uint64_t> strides, std::span<const uint64_t> dilations) {
  const size_t axes = std::min({input.size(), kernel.size(), strides.size(), dilations.size()});
  ShapeDims output(axes);
  for (size_t i = 0; i < axes; ++i) output[i] = conv_output_size(input[i], kernel[i], strides[i], dilations[i]);
  return output;
}

// Shapes {3, 1} and {2, 1, 4} give {2, 3, 4}. A size of 0 counts like any size other than 1: it
// wins over 1 and conflicts with 5.
std::optional<ShapeDims> broadcast_shapes(std::span<const base::SizeList> shapes) {
  if (shapes.empty()) return std::nullopt;
  size_t rank = 0;
  for (const base::SizeList& shape : shapes) rank = std::max(rank, shape.size());
  ShapeDims result(rank, 1);
  for (size_t axis = 0; axis < rank; ++axis) {
    // Counted from the last axis, so one value finds the matching axis in shapes of different
    // rank.
    const size_t from_end = rank - axis;
    std::optional<uint64_t> size;
    for (const base::SizeList& shape : shapes) {
      if (shape.size() < from_end) continue;
      const uint64_t s = shape[shape.size() - from_end];
      if (s == 1) continue;
      if (!size) {
        size = s;
      } else if (*size != s) {
        return std::nullopt;
      }
    }
    if (size) result[axis] = *size;
  }
  return result;
}

std::optional<ShapeDims> broadcast_shapes(base::SizeList a, base::SizeList b) {
  const base::SizeList shapes[] = {a, b};
  return broadcast_shapes(std::span<const base::SizeList>(shapes));
}

template <class T>
base::NdResult<base::NdArray<T>> pad_axis(base::NdView<T> view, size_t axis, size_t before, size_t after,
                                          const T& value) {
  if (axis >= view.rank()) {
    base::panic_index_out_of_bounds(std::to_string(view.rank()), std::to_string(axis));
  }
  base::NdDims shape(view.shape().begin(), view.shape().end());
  const size_t length = shape[axis];
  const std::optional<size_t> pad = base::checked_add(before, after);
  const std::optional<size_t> padded = pad ? base::checked_add(*pad, length) : std::nullopt;
  // The shape still holds the unpadded sizes here, so the error reports those.
  if (!padded)
    return base::unexpected(base::NdError(base::nd_error::ShapeOverflow{{shape.begin(), shape.end()}, sizeof(T)}));
  shape[axis] = *padded;
  base::NdResult<base::NdArray<T>> result = base::NdArray<T>::filled(shape, value);
  if (!result) return result;
  // The filled result is already complete, and going on would divide by a block of 0.
  if (view.is_empty()) return result;

  // Each run of the source along [axis, rank) lands after `before` runs of the padding.
  size_t inner = 1;
  for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
  std::vector<T> source(view.size());
  view.copy_to(source);
  const size_t block = length * inner;
  const size_t outer = source.size() / block;
  std::span<T> out = result->elements();
  for (size_t o = 0; o < outer; ++o) {
    // Padding a 2 x 3 array on axis 1 with 1 before and 2 after gives rows of 6, so the two blocks
    // of 3 land at offsets 1 and 7.
    std::copy_n(source.begin() + static_cast<ptrdiff_t>(o * block), block,
                out.begin() + static_cast<ptrdiff_t>((o * *padded + before) * inner));
  }
  return result;
}

// The template body is visible only in this file, so another element type needs its own
// instantiation here.
template base::NdResult<base::NdArray<int32_t>> pad_axis(base::NdView<int32_t>, size_t, size_t, size_t, const int32_t&);
template base::NdResult<base::NdArray<float>> pad_axis(base::NdView<float>, size_t, size_t, size_t, const float&);

}  // namespace npu_alu
