// The last pass's main result of a low-level pass operator turned into the output tensor's
// buffer. When the result's innermost in-slice axis is padded (to the engine's access width) and
// differs from the output's, the padding is dropped first: a padding-only axis loses its
// innermost packed axis, any other keeps the last axis of its last class without the padding of
// its sub-shape, and of every access-width group of words only the axis's valid size is kept.
// Then the 32-bit words are re-laid in the output's stream order across every slice of the
// device (a layout that is already contiguous only takes the output's shape) and converted to
// the output's element type (convert_tensor_elements). Positions no word reaches are zero.
//
// Errors: "Invalid type reference of `{}` to tensor of type `{}`" (an unpadded result whose
// words are neither Float32 nor 32-bit integers), the stream packing's, "out of range integral
// type conversion attempted" (a negative position), a position beyond either buffer, and the
// conversion's.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> write_ve_pass_result(npu_ir_common::TensorLike computed,
                                                                         const npu_ir_common::TensorLike& output);

}  // namespace npu_executor_common
