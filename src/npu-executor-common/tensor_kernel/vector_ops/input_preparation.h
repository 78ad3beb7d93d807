// The inputs of a vector-ops program as the evaluator takes them: copies of the operator's
// tensors, the float kinds (Float32, Bfloat16, the 8-bit floats) converted to Float32, the
// integer kinds (Bool, RawInt8, RawInt32, Int8, Int32) to RawInt32 less their zero points (raw
// integers as quantized ones of scale 1 and zero point 0), each on a fresh buffer. The given
// tensors are never changed. The first failure ends the preparation with its error; an element
// type of neither class stops the operation ("not yet implemented: not implemented").
#pragma once

#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> prepare_vector_ops_inputs(
    std::span<const npu_ir_common::TensorLike* const> inputs);

}  // namespace npu_executor_common
