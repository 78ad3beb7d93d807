// One read of a tensor kernel on the host: the input, laid out as the read declares it (dense,
// row-major, its axes outermost first; the input's own shape is not consulted), converted to its
// evaluation type (evaluation_values.h), integer values less the read's subtraction
// (read_subtraction.h), padded, then slid, stepped and tiled by its strided description alone.
// The result is a strided tensor whose axes carry the tags and sizes of the read's output axes
// (npu-ir/tensor_kernel/read_derivations.h: output_axes).
//
// Errors, the input unchanged and the subtraction tensor dropped: a declared shape that needs
// more bytes than the input holds; "tag({}) not found" for a padding axis the declared input
// lacks; "not yet implemented" for a Min padding of a kind without a minimum here (only the float
// kinds, Bool, RawInt8, RawInt32 and Int32 have one); the errors of the conversion, the
// subtraction, the padding and of output_axes (an axis a slide or stride names that is missing,
// a strided or unlabelled slide axis, a step of 0).
#pragma once

#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tensor_kernel/read_records.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> read_input(
    const npu_ir::tensor_kernel::Read& read, const npu_ir_common::TensorLike& input,
    std::optional<npu_ir_common::TensorLike> subtraction_tensor);

}  // namespace npu_executor_common
