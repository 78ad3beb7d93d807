/*
 * Turns sizes, strides and an element offset into the signed layout that the extent checks and
 * views work on; whether it fits a buffer is left to the caller.
 */
#include "npu-ir-common/buffer/shape_with_stride.h"

#include <algorithm>
#include <string>

#include "base/panic.h"

namespace npu_ir_common {

std::optional<base::NdLayout> view_layout(const ShapeWithStride& layout, uint64_t element_offset) {
  constexpr auto kMax = static_cast<uint64_t>(PTRDIFF_MAX);
  const size_t rank = layout.shape.size();
  // Comes before the range checks, so a mismatched list stops even when the offset is out of
  // range.
  if (!layout.stride.empty() && layout.stride.size() != rank) {
    base::panic_assert_eq_failed(std::to_string(layout.shape.size()), std::to_string(layout.stride.size()));
  }
  if (element_offset > kMax) return std::nullopt;
  base::NdLayout result{
      base::NdDims(layout.shape.begin(), layout.shape.end()), {}, static_cast<ptrdiff_t>(element_offset)};
  if (layout.stride.empty()) {
    result.strides = result.is_empty() ? base::NdStrides(rank, 0) : base::row_major_strides(result.shape);
    return result;
  }
  result.strides.resize(rank);
  for (size_t axis = 0; axis < rank; ++axis) {
    const uint64_t stride = layout.stride[axis];
    if (stride > kMax) {
      // A stride that is never followed does not matter.
      if (layout.shape[axis] > 1) return std::nullopt;
      // The axis has at most index 0, so the entry left by resize is never multiplied by anything
      // larger.
      continue;
    }
    result.strides[axis] = static_cast<ptrdiff_t>(stride);
  }
  return result;
}

}  // namespace npu_ir_common
