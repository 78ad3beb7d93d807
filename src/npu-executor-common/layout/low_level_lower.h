// Moving a tensor between its logical layout and the chip's memory layout on the host. The
// chip's layout is a lowered shape (a projection or multi-part shape); the logical one is the
// strided original shape of the other side.
//
// Lowering writes the input's elements, laid out by the input's original shape, into a fresh
// buffer through the output's lowered shape; packed 4-bit data is widened for the move and
// packed again. Unlowering reads the input's elements through its lowered shape into a fresh
// buffer laid out by the output's original shape; `limits` cap the extent read along the axes
// their labels name. Equal shapes share the input's buffer. A side that must be lowered and is
// not is a broken invariant; unlowering refuses element types that are not whole bytes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

using LabelLimits = std::vector<std::pair<npu_ir_common::AxisTagLabel, uint64_t>>;

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_lower(
    npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex output, const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_unlower(
    npu_ir_common::TensorIndex input, npu_ir_common::TensorIndex output, const LabelLimits& limits,
    const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
