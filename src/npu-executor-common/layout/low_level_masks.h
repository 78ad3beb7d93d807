// Kinds that overwrite parts of a tensor laid out in the chip's memory with a fixed value; the
// rest of the output is the input's data. Each works on a copy (the map is only read; the copy
// takes its own memory before the first write) and returns the output's data. Values of the
// model that do not fit the tensor (an axis it lacks, a range leaving an axis) are errors
// naming them.
//
// LowLevelTrim: every element of an Int8 projection-shaped tensor whose index along `axis` is
// at or beyond `valid_size` takes `mask_value` quantized with the tensor's zero point and
// scale. The positions of the logical axis are found through every piece of the buffer it is
// spread over, so the tail of the logical axis is masked, not the tail of one part.
//
// LowLevelIntraPad: for entry i of `output_pad_per_cluster` (tag, leading, trailing), the
// first `leading` and the last `trailing` positions of the axis carrying the tag are filled
// with the pad value, in cluster i's block when the buffer layout has chip or cluster axes and
// over the whole tensor otherwise.
//
// LowLevelMask: the chip, cluster and partitioning axis that splits the first in-slice axis,
// and the outermost slice axis, are merged into one leading axis; entry i of
// `ranges_per_cluster` (start, length) fills rows [i * step + start, i * step + start + length)
// of it with the pad value, step being the rows of one cluster.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_trim(
    const npu_ir::op::LowLevelTrim& trim, const npu_ir_common::TensorLikeMap& tensors);
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_intra_pad(
    const npu_ir::op::LowLevelIntraPad& pad, const npu_ir_common::TensorLikeMap& tensors);
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_mask(
    const npu_ir::op::LowLevelMask& mask, const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
