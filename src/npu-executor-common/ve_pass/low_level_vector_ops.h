// LowLevelVectorOps and LowLevelBinaryOp: vector-ops programs over the operator's tensors,
// their result converted to the output tensor's element type (convert_tensor_elements).
//
// LowLevelVectorOps prepares every input for the evaluator (prepare_vector_ops_inputs), runs
// its program and reorders the result into the output shape's axis order. LowLevelBinaryOp
// brings both operands to their accumulation types (prepare_binary_op_input), pre-processes
// each with its own program when it has one (a program without instructions is none; over the operand and the `vrfs`
// tensors the program reads), applies the one binary instruction (its first operand always reads the lhs side) and
// post-processes the result.
//
// Errors: "no tensor exists for {}" (lookups in the operator's order, the output last),
// "at least 1 input should be exist", "unsupported type: {}", the evaluator's, reordering and
// conversion errors. A bin_op that is not binary, or an operand of it that is no tensor
// ("should be tensor"), stops the operation.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_vector_ops(
    const npu_ir::op::LowLevelVectorOps& op, const npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_low_level_binary_op(
    const npu_ir::op::LowLevelBinaryOp& op, const npu_ir_common::TensorLikeMap& tensors);

// A copy of the operand in its accumulation type: Float32 and RawInt32 through the evaluation
// conversion, the quantized kinds as their values less their zero points in an Int32 with the
// input's scales (zero point 0), so that each element stands for the number it stood for.
// "unsupported type: {}" for a kind without one (Float64, RawInt64).
base::Result<npu_ir_common::TensorLike, base::Report> prepare_binary_op_input(const npu_ir_common::TensorLike& input);

}  // namespace npu_executor_common
