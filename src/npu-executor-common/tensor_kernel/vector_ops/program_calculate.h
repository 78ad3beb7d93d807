// The value of a whole vector-ops program over host tensors: tensor i is the value of the
// program's i-th input (a DefId listed twice takes the later tensor), a tensor of a partitioned
// shape is read through a record copy whose shape is its buffer shape (the data shared), and the
// instructions run in order, each defining its DefId for those after it. The value of the last
// instruction is the result; the given tensors are never changed.
//
// Errors: a tensor count other than the program's input count; a program without instructions;
// a partitioned shape without a buffer form ("shape {} is not convertible with BufferShape");
// the first failing instruction's error, unchanged.
#pragma once

#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> calculate_vector_ops(
    const npu_ir::VectorOps& program, std::span<const npu_ir_common::TensorLike* const> tensors);

}  // namespace npu_executor_common
