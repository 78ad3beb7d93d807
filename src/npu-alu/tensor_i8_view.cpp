/*
 * Admits only the two signed 8-bit element kinds before viewing a tensor as int8_t: another kind
 * stops, while the view's own errors go back to the caller.
 */
#include "npu-alu/tensor_i8_view.h"

#include "base/panic.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_alu {

base::Result<base::NdView<int8_t>, base::Report> view_i8_checked(const npu_ir_common::TensorLike& tensor) {
  const npu_ir_common::ElementKind kind = tensor.element_type.kind();
  if (kind != npu_ir_common::ElementKind::RawInt8 && kind != npu_ir_common::ElementKind::Int8) {
    base::panic_assertion_failed("tensor.element_type.is_representable::<i8>()");
  }
  return tensor.view<int8_t>();
}

}  // namespace npu_alu
