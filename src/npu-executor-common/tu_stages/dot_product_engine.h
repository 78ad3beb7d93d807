// The dot-product engine of a tensor-unit pass: the fed input and the filter as the tensor
// register file holds it, multiplied and accumulated by the kernel of the element-type pair
// the engine record declares (integer pairs into RawInt32, Bfloat16 and the 8-bit floats into
// Float32), laid out by the record's output shape.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct DotProductEngine;
}

namespace npu_executor_common {

// Errors: those of the operand preparation and of the kernel. Stops: a pair outside the
// engine's kernels ("internal error: entered unreachable code"), a prepared operand that its
// read does not accept, the preparation's broken invariants, an output layout the record
// cannot derive (with the derivation's text).
base::Result<npu_ir_common::TensorLike, base::Report> calculate_dot_product_engine(
    const npu_ir::DotProductEngine& engine, const npu_ir_common::IrBuffer& fed_input,
    const npu_ir_common::TensorLike& register_file);

}  // namespace npu_executor_common
