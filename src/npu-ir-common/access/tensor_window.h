// Fresh tensor data read through a strided layout over a source buffer, and the two rewrites
// built on it that change how an axis is walked: the sliding-window split and axis stepping.
#pragma once

#include <cstdint>
#include <variant>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// The tensor takes a fresh zero-filled buffer of its byte size at once; then its k-th element
// (row-major) takes the source's element at the layout's k-th position (offset included) when
// that lies in the source, and stays zero otherwise. The typed view's error (packed 4-bit
// kinds) is returned after the buffer was replaced. A layout of another element count stops.
base::Result<void, base::Report> write_strided_into(TensorLike& tensor, const StridedShape& layout,
                                                    const IrBuffer& source);

// A projection-shaped tensor reads its elements from the source at the strides of its own axes,
// moved by `offset` elements: "tensor shape({}) should be a projection." for other shapes, unchanged.
base::Result<void, base::Report> read_from_projection(TensorLike& tensor, const IrBuffer& source, uint64_t offset);

// An axis named by its position (counted across the parts of a projection shape) or by the
// first axis carrying the tag.
using AxisDesignator = std::variant<uint64_t, AxisTag>;

// The axis of size n becomes n - window + 1 window positions (its label with "/f") followed by
// the window's `window` positions (its label with "/w"), both with its stride. A strided shape
// only changes its description; a projection shape has the windows written out into a fresh
// buffer. A window larger than the axis is an error and leaves the tensor unchanged; so does an
// axis a projection shape lacks ("axis({:?}) not found"). Per-axis quantized tensors stop
// ("should manipulate quantization info"), other shape kinds stop ("not implemented").
base::Result<void, base::Report> slide_axis(TensorLike& tensor, const AxisDesignator& axis, uint64_t window);

// Every factor-th position of the first axis carrying the tag (its stride times the factor, its
// size divided by it, rounded up): a strided shape only changes its description, a projection
// shape gathers the kept elements into a fresh buffer. "tag({}) not found" leaves the tensor
// unchanged. Per-axis quantized tensors, other shape kinds and a factor below 1 stop.
base::Result<void, base::Report> adjust_axis(TensorLike& tensor, const AxisTag& tag, int64_t factor);

// The tensor takes an explicit strided layout. When it addresses the same elements as the
// present strided form (the axes in any order), only the description changes and the buffer is
// fitted to it; otherwise the tensor becomes a new record on a fresh buffer into which every
// element is copied to its place in the target, matched by axis labels (name, source and buffer
// type are not kept). The present shape's lack of a strided form and the pairing's errors leave
// the tensor unchanged; packed 4-bit data to be copied stops.
base::Result<void, base::Report> view_as_strided(TensorLike& tensor, StridedShape target);

}  // namespace npu_ir_common
