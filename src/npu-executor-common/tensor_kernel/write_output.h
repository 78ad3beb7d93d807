// The write of a tensor kernel's result: the value's axes reordered by their tags into the
// output's axis order, the elements converted to the output's element type, a new tensor of the
// output's axes (size-1 axes included) on a fresh buffer.
//
// A strided value keeps its own layout, less the axes of size 0 and 1; any other value is
// taken as dense and row-major over the write's input axes, less those of size 1. The axes
// match the output's axes of other sizes by tag ("incompatible sequences", "different length of
// sequences: ..."), sizes aside; then the element counts of value and output must agree.
//   equal input and output element types   copied bit for bit; the value's elements must be as
//                                          wide as the output's
//   Float32 to Bfloat16, Float16, the 8-bit floats
//                                          bf16 by f32_to_bf16_flushing, the others nearest even
//   RawInt32 or Int32 to RawInt32, Int32, RawInt16, RawInt8, Int8, Bool, RawInt4, Int4
//                                          the low bits (4-bit values packed two a byte)
// Other pairs: "unsupported input element type: {}", "unsupported output element type: {}".
// Quantization parameters only label the output.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tensor_kernel/kernel_records.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> write_output(const npu_ir::tensor_kernel::Write& write,
                                                                   const npu_ir_common::TensorLike& value);

}  // namespace npu_executor_common
