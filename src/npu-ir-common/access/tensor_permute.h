// Reordering the axes of a tensor in place: new axis i is the old axis order[i], and every
// element keeps its value under the reordered index. A strided shape is permuted by its
// description alone; any other tensor has its data copied out, permuted and written into a
// fresh buffer (packed 4-bit data stays packed).
//
// Per-axis quantization follows its axes: the quantized axis numbers are renumbered to the
// axes' new positions, so the parameters still pair with the same elements.
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// An order of another length than the rank is the shape's error ("{} cannot be permuted with
// permutaion {}") on a strided shape and a stop on the data path; an order that repeats or
// misses an axis stops with "each axis must be listed exactly once" on both paths. Nothing
// changes before these checks; a broken per-tensor rule is reported after the permuted data is
// in place.
base::Result<void, base::Report> permute_axes(TensorLike& tensor, std::span<const uint64_t> order);

}  // namespace npu_ir_common
