// The two arithmetic paths of the tensor-unit contraction (contraction.h), over operands whose
// element types were checked: both take the prepared input (its unit axes are dropped), the
// filter, the result tensor without data and the tile axes, and give the result with its data.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/tu_contraction/axis_lists.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tensor_kernel/kernel_records.h"

namespace npu_executor_common {

struct ContractionOperands {
  npu_ir_common::TensorLike& input;
  const npu_ir_common::TensorLike& filter;
  npu_ir_common::TensorLike result;
  const TileAxes& tiles;
  npu_ir::tensor_kernel::ReduceKind mode;
};

// RawInt8 or Int8 operands with their zero points; the result RawInt32.
base::Result<npu_ir_common::TensorLike, base::Report> contract_int8(ContractionOperands operands,
                                                                    int32_t input_zero_point,
                                                                    int32_t filter_zero_point);

}  // namespace npu_executor_common
