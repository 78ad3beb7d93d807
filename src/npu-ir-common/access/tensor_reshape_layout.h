// Moving a tensor's data between composite placement layouts (projection, buffer or multi
// shapes), every element keeping its coordinates along the tagged axes:
//   reshape           into another layout; labels only the target has are broadcast
//   permute_to_shape  into the axis order of another shape with the same axes
#pragma once

#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/shape_fwd.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

// Both layouts lose their axes of size 1; each label only the new shape has is inserted at the
// front of the in-slice part and the data repeated along it; then the data is moved into the
// new shape's projection form. A shape without a buffer form ("shape {} is not convertible with
// BufferShape") leaves the tensor unchanged; an axis of size above 1 the new shape lacks is
// "invalid axis match between {} and {}". 4-bit tensors come out packed as Int4. Along an axis
// of two sizes the smaller number of positions is copied; places no element reaches are zero.
// Per-axis quantization follows its axes by tag into the new layout's axis order; a quantized
// axis that the new layout splits or merges (its label on another tag or on several axes) is
// "the quantized axis {} ({}) of {} is split or merged in {}", the tensor unchanged.
base::Result<void, base::Report> reshape(TensorLike& tensor, const Shape& new_shape);

// The tensor's elements, gathered over the common axes, written into a fresh buffer laid out by
// the target. A refused gather puts the tensor back unchanged.
base::Result<void, base::Report> relayout_to_projection(TensorLike& tensor, const std::vector<TaggedAxis>& common,
                                                        const ProjectionShape& target);

// The axes of both buffer forms are cut at common boundaries and paired by their whole tag; the
// data is permuted into the target's order and the tensor takes the target shape. A failed
// pairing is "source: {}\ntarget: {}" caused by "incompatible sequences" or "different length
// of sequences: from_len ({}) != permutation.len() ({})"; the tensor is then unchanged.
base::Result<void, base::Report> permute_to_shape(TensorLike& tensor, const Shape& target);

}  // namespace npu_ir_common
