// The parallel memset of a tensor-unit command: constant values written into rectangular
// ranges of one SRAM tensor, block by (chip, cluster) block.
#pragma once

#include <optional>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/command.h"

namespace npu_executor_common {

// Entry k (one per block; an absent one leaves its block alone) fills, range after range, the
// positions of its partitioning range on axis `partitioning_axis` and of its in-slice range on
// `in_slice_axis` (both counted over all axes of the layout) with the range's value, inside
// block k. Stops: an entry count other than the blocks, a shape without a buffer layout, a range
// outside its axis. Errors: the fill's (ranges filled before it stay filled).
base::Result<npu_ir_common::TensorLike, base::Report> calculate_parallel_memset(
    npu_ir_common::TensorLike tensor, std::span<const std::optional<npu_ir::CommandParallelMemSet>> entries);

}  // namespace npu_executor_common
