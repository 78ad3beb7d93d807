// Moving element bytes between a tensor's own buffer and a buffer laid out by a target strided
// layout, along the pairs of element positions (target, own) that the shape indexer matches by
// axis labels. Pins limit a label to its first positions. Elements move by their byte width
// (RawInt5 one byte, RawInt9 two); packed 4-bit tensors have none and stop.
#pragma once

#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/shape_indexer.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// The tensor's own strided form (for buffer and projection shapes with the strides at which its
// typed views find the elements, for a multi-shape its projection onto itself) paired with the
// target: "shape({}) is not supported" for a kind without one, the multi-shape projection's and
// the indexer's errors.
base::Result<ShapeIndexer, base::Report> index_pairs(const TensorLike& tensor, const StridedShape& target,
                                                     std::span<const LabelLimit> pins = {});

// A new buffer laid out by the target holding the tensor's elements at their target places;
// places no pair reaches read as zero.
base::Result<IrBuffer, base::Report> gather_into_layout(const TensorLike& tensor, const StridedShape& target,
                                                        std::span<const LabelLimit> pins = {});

// The tensor's element at each own position takes the source's element at the paired target
// position, after the tensor's block is made its own. A pair past the end of either buffer is
// skipped and an element cut by either end is copied in part, so that a short source fills what
// it holds; nothing fails.
base::Result<void, base::Report> copy_by_index_pairs(TensorLike& tensor, const IrBuffer& source, ShapeIndexer pairs);

// fit_buffer, then the source laid out by the target copied into the tensor along the pairs.
base::Result<void, base::Report> write_projected(TensorLike& tensor, const StridedShape& target, const IrBuffer& source,
                                                 std::span<const LabelLimit> pins = {});

// The window takes the tensor's byte size: in place within the block's capacity, else on a
// fresh block holding the old window at its start.
base::Result<void, base::Report> fit_buffer(TensorLike& tensor);

}  // namespace npu_ir_common
