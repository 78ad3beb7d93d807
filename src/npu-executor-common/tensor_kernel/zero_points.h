// Integer inputs of the vector engine less their zero points: each stored value q of a quantized
// tensor becomes the i32 q - z of its own quantization parameter, and the tensor takes the
// target element type (RawInt32 for every caller), a dense strided layout and a fresh buffer.
// Axes along which neither the values nor their parameters change (stride 0 in both) are not
// expanded: they stay in the result with stride 0.
//
//   RawInt4 to RawInt32   to_evaluation_type (evaluation_values.h); another target "not
//                         supported by HW", the tensor unchanged
//   Bool                  as a per-tensor Int8 of range [-128, 127] (zero point 0)
//   Int8, Uint8, Int32    by their parameters
//   Int4                  unpacked to Int4Decoded first, then by its parameters
//
// Errors, the tensor unchanged: the typed view's ("Invalid type reference of `{}` to tensor of
// type `{}`"); a parameter list that does not cover the quantization axes; a zero point the
// parameters do not give ("zero point is infinite when max == min != 0", an Int32 zero point
// outside i32) and a difference outside i32; any other element type.
#pragma once

#include "base/report.h"
#include "base/result.h"

namespace npu_ir_common {
class ElementType;
struct TensorLike;
}  // namespace npu_ir_common

namespace npu_executor_common {

base::Result<void, base::Report> remove_zero_points(npu_ir_common::TensorLike& tensor,
                                                    const npu_ir_common::ElementType& target);

}  // namespace npu_executor_common
