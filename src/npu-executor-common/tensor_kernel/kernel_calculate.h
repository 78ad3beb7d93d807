// A tensor kernel computed on the host. Its reads go in operands (walk_reads,
// npu-ir/tensor_kernel/read_pairing.h: a read subtracting a tensor takes the next read along,
// which is read first and yields no operand of its own), input i belonging to read i; surplus
// inputs are ignored, fewer inputs than reads is an error. Operand 0 is read, with ein-ops
// operand 1 too, both rounded to bf16 precision where their main read declares Float32, and
// contracted (EinOps::calculate); the result and the operands after them are the inputs of the
// vector-ops program, in that order (vector_ops/program_calculate.h). The write
// (write_output.h) makes the output.
//
// A read's failure carries the read's printed table as context; the other stages' errors come
// unchanged.
#pragma once

#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tensor_kernel/kernel_records.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> calculate_tensor_kernel(
    const npu_ir::tensor_kernel::TensorKernel& kernel, std::span<const npu_ir_common::TensorLike* const> inputs);

}  // namespace npu_executor_common
