// An output computed as a dense array of its own sizes, or in a layout of its own (the input's,
// a padded copy's), handed to a tensor whose layout may have gaps (an aligned tail, strides, an
// element offset) or another axis order: either the data is the buffer as it is, or its values
// are copied through the output's layout into a fresh zero-filled buffer.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/nd_shape.h"
#include "base/nd_view.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

// Whether the shape lays its elements out in row-major order from the buffer's start, without
// gaps, so that an array of its sizes can be its buffer as it is. A shape without a strided form
// takes the array as it is.
inline bool stored_densely(const npu_ir_common::Shape& shape) {
  const auto strided_form = shape.to_shape_with_stride();
  if (!strided_form) return true;
  const auto& [laid, offset] = *strided_form;
  if (offset != 0) return false;
  const base::NdLayout layout{base::NdDims(laid.shape.begin(), laid.shape.end()),
                              base::NdStrides(laid.stride.begin(), laid.stride.end()), 0};
  return layout.is_empty() || base::is_row_major_contiguous(layout);
}

// Whether an array of the shape's own sizes is its whole buffer as it is: stored densely, and
// without an aligned tail after its last element.
inline bool stored_as_array(const npu_ir_common::Shape& shape) {
  return stored_densely(shape) && shape.axis_sizes() == shape.to_sizes();
}

// The refusal of a moved view whose sizes are not the output's.
inline base::Unexpected<base::Report> sizes_mismatch(std::span<const size_t> output, std::span<const size_t> moved) {
  return base::unexpected(base::Report(fmt::format("assertion failed: the output's sizes [{}] receive [{}]",
                                                   fmt::join(output, ", "), fmt::join(moved, ", "))));
}

// A fresh zero-filled buffer for `result` with `source` (of the output's sizes) copied into it
// through the output's own layout. The sizes are compared first, so that a declared output of
// other sizes is refused without its memory being asked for.
template <class U>
base::Result<npu_ir_common::IrBuffer, base::Report> write_through(npu_ir_common::TensorLike result,
                                                                  const base::NdView<U>& source) {
  const std::vector<uint64_t> sizes = VL_TRY(result.shape.to_shape_with_stride()).first.shape;
  if (!std::ranges::equal(sizes, source.shape())) return sizes_mismatch(sizes, source.shape());
  VL_TRY(result.allocate_buffer());
  const base::NdViewMut<U> target = VL_TRY(result.view_mut_unchecked<U>());
  zip::zip_unary<U, U>(zip::operand_of(target), zip::operand_of(source), [](U value) { return value; });
  return std::move(result).into_buffer();
}

// Whether `shape` puts every element where `other` does. Shapes of other sizes, and shapes
// without a strided form, count as alike: their data is handed on as it is.
bool places_alike(const npu_ir_common::Shape& shape, const npu_ir_common::Shape& other);

// `computed`'s data, laid out by its own shape, as the buffer of `output`: shared as it is where
// both shapes put every element at the same place and the data fills the output's bytes, else
// copied element by element through the output's layout into a fresh zero-filled buffer (the
// typed views' errors are returned; packed 4-bit data is refused there). Data of other sizes
// than the output's is handed on as it is.
base::Result<npu_ir_common::IrBuffer, base::Report> in_layout_of(const npu_ir_common::TensorLike& output,
                                                                 npu_ir_common::TensorLike computed);

// The same for data laid out as `input` lays out its elements.
base::Result<npu_ir_common::IrBuffer, base::Report> input_layout_in_layout_of(const npu_ir_common::TensorLike& output,
                                                                              const npu_ir_common::TensorLike& input,
                                                                              npu_ir_common::IrBuffer data);

// The same for data laid out densely in row-major order of the output's own sizes.
base::Result<npu_ir_common::IrBuffer, base::Report> dense_in_layout_of(const npu_ir_common::TensorLike& output,
                                                                       npu_ir_common::IrBuffer dense);

}  // namespace npu_executor_common
