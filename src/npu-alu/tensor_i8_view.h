// The 8-bit signed view of a tensor that the dot-product engine's model reads.
#pragma once

#include <cstdint>

#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"

namespace npu_ir_common {
struct TensorLike;
}  // namespace npu_ir_common

namespace npu_alu {

// The tensor's typed view of int8_t (its own errors, "Invalid type reference of `{}` to tensor
// of type `{}`" among them). An element type other than RawInt8 and Int8 stops with "assertion
// failed: tensor.element_type.is_representable::<i8>()".
base::Result<base::NdView<int8_t>, base::Report> view_i8_checked(const npu_ir_common::TensorLike& tensor);

}  // namespace npu_alu
