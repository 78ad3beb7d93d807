// The host reference of `LowLevelTuContraction`, one contraction of the tensor unit: the input
// (activation) and the filter (weight) multiplied and reduced over the contraction axes of the
// operator's tiling, then the optional vector-ops epilogue. In this order:
//   the tensors looked up (input, filter, each of `vrfs`, output) and copied; the map is
//     never changed;
//   the input prepared: tail padding and sliding windows (sliding_axes.h), padded with the
//     element type's minimum under `Max`, its zero otherwise;
//   the zero points resolved (a constant, or the first element of a tensor);
//   the contraction (contraction.h) and the epilogue with the output conversion (epilogue.h).
// The result is the output's new data. Errors: "no tensor exists for {}" for the first missing
// tensor, a zero-point tensor without data or of a kind without integers, and the errors of the
// three stages.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_tu_contraction(
    const npu_ir::op::LowLevelTuContraction& contraction, const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
