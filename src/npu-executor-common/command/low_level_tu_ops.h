// The LowLevelTuOps operator on the host: a list of tensor-unit passes, each a stage chain as
// the compiler configured it, run one after the other over the operator's inputs. The passes
// share the output buffer that their commits write, a tensor register file that a pass can load
// and a later one read, and one cursor over the inputs (each pass takes its fetch inputs, then
// a filter, then a bias); the cursor passes over inputs the tensor map does not hold.
#pragma once

#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_ir {
struct TensorUnit;
}

namespace npu_executor_common {

// The output buffer (zero-filled, of the output tensor's bytes) after every pass. Errors: "no
// tensor exists for {}" for the output, "no input tensor", "no filter tensor", "no bias tensor"
// when the inputs run out, and every stage's error, which ends the call. The vector side loads
// the vector register file from the bias and hands the vector engine one operand per read
// indexer; operands cut outside the loaded contents stop.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_tu_ops(
    const npu_ir_common::TensorLikeMap& tensors, std::span<const npu_ir_common::TensorIndex> inputs,
    npu_ir_common::TensorIndex output, std::span<const npu_ir::TensorUnit> passes);

}  // namespace npu_executor_common
