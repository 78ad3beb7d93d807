// Tensor data re-laid into another layout of the same logical elements:
//   relayout_to_buffer_shape  into a buffer shape with the same axis sequence (the parts' cuts
//                             and the tail alignment may differ)
//   write_tensor_at           a source tensor's elements into a window of a destination
//   assign_from_buffer        a buffer seen through a shape into the tensor's own layout
//   to_unlabeled_contiguous   a strided tensor into a dense unlabeled one
//   repeat_along_axis         the data repeated along an axis
// Elements move as stored values of one host scalar type; nothing is converted.
#pragma once

#include <cstdint>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// The shape's conversion error, or "incompatible axis sequence: {} != {}" when the axes (tag
// and size, part after part) differ, leave the tensor unchanged; the tensor then takes the
// target and a fresh buffer holding every element at its new place.
base::Result<void, base::Report> relayout_to_buffer_shape(TensorLike& tensor, BufferShape target);

// Source element (i0, i1, ..) goes to destination element (start0 + i0, start1 + i1, ..), a
// source of fewer axes broadcast over the rest. The typed views' errors leave the destination
// unchanged. A start list of another length than the source's rank, a window leaving the
// destination and a source that does not broadcast stop.
base::Result<void, base::Report> write_tensor_at(TensorLike& destination, std::vector<uint64_t> start,
                                                 const TensorLike& source);

// The buffer is fitted to the tensor's shape first; then the source, laid out by `shape`, is
// assigned element by element ("Given shape's length should match with self's length" when
// the element counts differ; a source of other sizes is broadcast, or stops).
base::Result<void, base::Report> assign_from_buffer(TensorLike& tensor, const Shape& shape, const IrBuffer& source);

// The whole data repeated `count` times along the axis (an axis of size 1 is broadcast to
// `count`); the tensor takes the grown sizes and a fresh buffer. The typed views' errors, an
// axis past the rank, a count of 0 and grown sizes that overflow leave it unchanged.
base::Result<void, base::Report> repeat_along_axis(TensorLike& tensor, uint8_t axis, uint64_t count);

// An unlabeled tensor is left alone; a strided one takes the unlabeled shape of its sizes and,
// when it has data, a dense row-major copy of it. Other kinds stop ("not implemented").
base::Result<void, base::Report> to_unlabeled_contiguous(TensorLike& tensor);

}  // namespace npu_ir_common
