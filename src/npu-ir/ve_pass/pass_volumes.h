// Two volume products over the strided axes of a vector-engine pass. An axis of stride 0 is a
// reduce axis (all of its positions fall on one element); any other axis is a non-reduce axis.
// Products that leave 64 bits are errors.
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/strided_axis.h"

namespace npu_ir {

// The product of the sizes of the non-reduce axes after the first reduce axis; 1 without a
// reduce axis or with no non-reduce axis after it.
base::Result<uint64_t, base::Report> non_reduce_volume_before_pop(std::span<const npu_ir_common::StridedAxis> axes);

// The product of the sizes of all reduce axes; 1 when there is none.
base::Result<uint64_t, base::Report> reduce_volume(std::span<const npu_ir_common::StridedAxis> axes);

}  // namespace npu_ir
