// The host layouts of a graph's input or output tensors, derived once when a graph is loaded
// for exchange with an array library: tensors handed in are checked against them, outputs are
// handed out under them.
#pragma once

#include <span>
#include <vector>

#include "base/result.h"
#include "sprinter/buffer/tensor_layout.h"

namespace npu_ir_common {
struct TensorIndex;
struct TensorLikeMap;
}  // namespace npu_ir_common

namespace sprinter {

// One layout per index, in order (TensorLayout::from_shape of each tensor), or the first
// layout error. An index the map lacks is a broken invariant: a Panic "no tensor exists for
// <index>".
base::Result<std::vector<TensorLayout>, TensorLayoutError> collect_layouts(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> indices);

}  // namespace sprinter
