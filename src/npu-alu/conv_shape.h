// Size arithmetic of sliding windows (no padding: callers pad beforehand), the broadcasting
// rule of element-wise operations, and padding an array along one axis.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "base/nd_array.h"
#include "base/nd_shape.h"
#include "base/nd_view.h"
#include "base/result.h"

namespace npu_alu {

using ShapeDims = boost::container::small_vector<uint64_t, 4>;

// dilation x (kernel - 1) + 1; a kernel of 0, or a size beyond 64 bits, stops.
uint64_t dilated_kernel_size(uint64_t kernel, uint64_t dilation);
// (input - dilated kernel) / stride + 1; a kernel of 0, a dilated kernel beyond 64 bits, an
// input below the dilated kernel and a stride of 0 stop.
uint64_t conv_output_size(uint64_t input, uint64_t kernel, uint64_t stride, uint64_t dilation);
// The smallest and the largest input that give `output`; a stride or an output of 0, or a
// largest input beyond 64 bits, stops.
std::pair<uint64_t, uint64_t> conv_input_range(uint64_t output, uint64_t kernel, uint64_t stride, uint64_t dilation);
// conv_output_size axis by axis, for as many axes as the shortest list has.
ShapeDims conv_output_shape(std::span<const uint64_t> input, std::span<const uint64_t> kernel,
                            std::span<const uint64_t> strides, std::span<const uint64_t> dilations);

// Shapes aligned at their last axis, missing leading axes and axes of 1 taking the other
// sizes; none when two sizes other than 1 differ, and for an empty list.
std::optional<ShapeDims> broadcast_shapes(std::span<const base::SizeList> shapes);
std::optional<ShapeDims> broadcast_shapes(base::SizeList a, base::SizeList b);

// A copy of `view` with `before` and `after` elements of `value` added along `axis`
// (below the rank, else a stop); a shape too large to allocate is an error.
template <class T>
base::NdResult<base::NdArray<T>> pad_axis(base::NdView<T> view, size_t axis, size_t before, size_t after,
                                          const T& value);

extern template base::NdResult<base::NdArray<int32_t>> pad_axis(base::NdView<int32_t>, size_t, size_t, size_t,
                                                                const int32_t&);
extern template base::NdResult<base::NdArray<float>> pad_axis(base::NdView<float>, size_t, size_t, size_t,
                                                              const float&);

}  // namespace npu_alu
