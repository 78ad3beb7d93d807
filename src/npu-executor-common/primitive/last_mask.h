// The last-axis mask: regions of a tensor laid out as a buffer shape overwritten with a pad
// value. Each region is a range of slices (positions of the fused partitioning axis, the first
// axis of the layout when it has no chip or cluster axes) and a range offset..offset + size of
// the single tail axis; the regions are written in list order.
//
// The partitioning part is fused into one axis first: one axis keeps its tag with its size
// rounded up to a power of two; none or several become one untagged axis of the product of
// their sizes, each rounded up to a power of two (0 and 1 count as 1).
//
// Errors: "shape {} is not convertible with BufferShape", a fused size past 64 bits ("the
// power-of-two padded volume of [..] exceeds 64 bits"), "LowLevelLastMask: exactly one tail
// axis should exist", and the fill's errors (regions written before a failure stay written).
// A range outside its axis stops with the slicing message. The tensor's storage is made its
// own before the first write, so other holders keep their data; with no regions nothing is
// copied.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/option/padding_records.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> calculate_low_level_last_mask(npu_ir_common::TensorLike tensor,
                                                                                    const npu_ir_common::PadInfo& pad);

}  // namespace npu_executor_common
