// What a tensor kernel's read takes away from its 32-bit integer values (RawInt32, or Int32 of
// zero point 0), in wrapping arithmetic:
//   None     nothing
//   Single   the value from every word of the buffer, padding and gaps included
//   Double   values[i % 2] from every element at index i along `axis` ("subtraction axis {} is
//            not below the rank {}" when there is no such axis)
//   Tensor   the subtraction tensor, converted to its evaluation type, element by element in
//            row-major order; only the element counts must agree ("tensor.length() ({}) !=
//            subtraction_tensor.length() ({})"), "`subtraction_tensor` should be given" without
//            one
// An error leaves the tensor unchanged. A tensor of another element type stops.
#pragma once

#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tensor_kernel/read_records.h"

namespace npu_executor_common {

base::Result<void, base::Report> apply_subtraction(const npu_ir::tensor_kernel::Subtraction& subtraction,
                                                   npu_ir_common::TensorLike& tensor,
                                                   std::optional<npu_ir_common::TensorLike> subtraction_tensor);

}  // namespace npu_executor_common
