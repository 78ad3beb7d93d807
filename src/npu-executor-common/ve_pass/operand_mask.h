// The mask of a pass operator's operand. An operand the operator lists among its masked
// operands comes with its valid shape, one size per axis tag; laid out as a buffer shape (as the
// last-axis mask sees it) its elements past those sizes are set to zero before any pass reads
// the operand:
//   - on every slice of the valid ones, the tail positions from the valid size of the tail
//     axis's tag on;
//   - with a single partitioning axis (and no chip or cluster axis before it), the whole tail
//     of every slice from the valid size of that axis's tag on, the slices the power-of-two
//     rounding adds among them.
// A tag the valid shape does not name is valid over its whole axis.
//
// ve_pass_mask_plan gives the regions as the pad description of a last-axis mask, or none when
// no element lies past the valid sizes. Errors: the buffer-shape conversion's, and
// "LowLevelLastMask: exactly one tail axis should exist" (the mask masks one tail axis).
#pragma once

#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/option/padding_records.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_executor_common {

base::Result<std::optional<npu_ir_common::PadInfo>, base::Report> ve_pass_mask_plan(
    const npu_ir_common::TaggedShape& valid, const npu_ir_common::Shape& shape);

}  // namespace npu_executor_common
