// The tensor-unit contraction operator over the tensors 0 (input), 1 (filter) and 2 (output),
// for the tests that run it whole.
#pragma once

#include <utility>

#include "npu-ir/operators/operator.h"
#include "tu_contraction_fixtures.h"

namespace npu_executor_common::testing {

// Input 0, filter 1, output 2.
inline npu_ir::op::LowLevelTuContraction contraction_of(
    npu_ir::TuContractionAxes tiles, npu_ir::tensor_kernel::ReduceKind mode = npu_ir::tensor_kernel::ReduceKind::Add) {
  npu_ir::op::LowLevelTuContraction p;
  p.input = npu_ir_common::TensorIndex{0};
  p.filter = npu_ir_common::TensorIndex{1};
  p.output = npu_ir_common::TensorIndex{2};
  p.inner = std::move(tiles);
  p.reduce_mode = mode;
  return p;
}

}  // namespace npu_executor_common::testing
