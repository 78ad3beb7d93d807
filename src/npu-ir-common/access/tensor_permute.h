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
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// An order of another length than the rank is the shape's error ("{} cannot be permuted with
// permutaion {}") on a strided shape and a stop on the data path; an order that repeats or
// misses an axis stops with "each axis must be listed exactly once" on both paths. A quantized
// axis that would move past position 255 (an axis number is one byte) is refused. Nothing
// changes before these checks; a broken per-tensor rule is reported after the permuted data is
// in place.
base::Result<void, base::Report> permute_axes(TensorLike& tensor, std::span<const uint64_t> order);

// Exchanges axes a and b (and their quantization axes); an axis past the rank stops.
base::Result<void, base::Report> swap_axes(TensorLike& tensor, uint8_t a, uint8_t b);

// What undoes a partition merge: the sizes after the reordering, and the inverse order.
struct PartitionMerge {
  UnlabeledShape shape;
  std::vector<uint64_t> inverse;
  friend bool operator==(const PartitionMerge&, const PartitionMerge&) = default;
};
VL_RECORD(PartitionMerge, "PartitionMerge", shape, inverse)

// Brings the given axes to the front (the others follow in their order) and flattens the tensor
// into [product of the given sizes, product of the others]. Only unlabeled tensors: "tensor
// should have unlabeled shape to use `Tensor::partition_merge`(shape: {})", unchanged.
base::Result<PartitionMerge, base::Report> partition_merge(TensorLike& tensor, std::span<const uint64_t> axes);

}  // namespace npu_ir_common
