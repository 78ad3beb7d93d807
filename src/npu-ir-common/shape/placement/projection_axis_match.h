// The axes of two five-part shapes matched one to one, for reshaping a tensor through both.
#pragma once

#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/shape/placement/projection_shape.h"

namespace npu_ir_common {

// The axes of the two lists (one axis per label of each shape) position by position: the
// first list's tag with the smaller size. Lists whose tags differ at a position, or of
// different lengths, give "invalid axis match between {} and {}" with the two shapes.
base::Result<std::vector<TaggedAxis>, base::Report> match_projection_axes(const ProjectionShape& first,
                                                                          const ProjectionShape& second,
                                                                          std::vector<TaggedAxis> first_axes,
                                                                          std::vector<TaggedAxis> second_axes);
base::Result<std::vector<TaggedAxis>, base::Report> match_projection_axes(const BufferStridedShape& first,
                                                                          const BufferStridedShape& second,
                                                                          std::vector<TaggedAxis> first_axes,
                                                                          std::vector<TaggedAxis> second_axes);

}  // namespace npu_ir_common
