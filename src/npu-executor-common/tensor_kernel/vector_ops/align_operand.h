// The layout of an operand's view brought into the axis order of a target shape, by axis tags:
// the partitioning axes of a partitioned shape stay in place and must agree with the target's
// (their sizes, and their tags unless the input's is None), the inner axes are reordered into
// the target's order, and a unit axis (stride 0) goes wherever the target has a tag the input
// lacks. Nothing is copied; the aligned layout then broadcasts to the target's sizes.
//
// Errors: "partitioning shapes are not compatible(input: {}, target: {})" for different
// partitioning counts or a mismatch at a partitioning axis; "incompatible sequences" and
// "different length of sequences: from_len ({}) != permutation.len() ({})" for inner axes the
// target does not take one for one; a layout whose rank is not the input shape's.
#pragma once

#include "base/nd_shape.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_executor_common {

base::Result<base::NdLayout, base::Report> align_operand(const npu_ir_common::Shape& input,
                                                         const npu_ir_common::Shape& target, base::NdLayout layout);

}  // namespace npu_executor_common
