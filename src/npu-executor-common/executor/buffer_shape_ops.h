// Operations on five-part buffer shapes that the kernels and the chip command models share.
// Axes count across the parts in order: chip, cluster, partitioning, in-slice, tail.
#pragma once

#include <cstdint>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"

namespace npu_executor_common {

// The first axis carrying the tag, or null.
const npu_ir_common::TaggedAxis* axis_with_tag(const npu_ir_common::BufferShape& shape,
                                               const npu_ir_common::AxisTag& tag);

// The shape of the configured device: no chip (cluster) axes for one chip (cluster), else one
// Dummy axis of their number; then the given parts. A shape the configuration does not hold is
// its validation error, with the shape as context.
base::Result<npu_ir_common::BufferShape, base::Report> buffer_shape_from_config_and_parts(
    npu_ir_common::TaggedShape partitioning_shape, npu_ir_common::TaggedShape in_slice_shape,
    npu_ir_common::TaggedShape tail_shape, uint64_t tail_shape_alignment);

// The strided form of each part with the strides given to the axes in order; another number
// of strides than of axes is a broken invariant.
base::Result<npu_ir_common::BufferStridedShape, base::Report> buffer_strided_shape_with_strides(
    const npu_ir_common::BufferShape& shape, std::vector<int64_t> strides);

}  // namespace npu_executor_common
