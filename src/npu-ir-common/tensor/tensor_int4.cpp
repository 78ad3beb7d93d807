// Conversions between the storage forms of 4-bit integers: packed two a byte (RawInt4, Int4),
// one sign-extended value a byte (Int4Decoded), a packed byte as one element (DoubleInt4).
// Element type, quantization, buffer and, for DoubleInt4, the buffer shape change together.
// Their failures are broken invariants: they stop the operation.
#include <fmt/format.h>

#include <utility>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {

namespace {

// The quantization a 4-bit kind carries into another 4-bit kind: RawInt4 its value range as a
// per-tensor parameter, the quantized kinds their own.
QuantizationInfo carried_quantization(const ElementType& type) {
  if (const QuantizationInfo* quantization = type.quantization_info()) return *quantization;
  return QuantizationInfo{{type.value_range().value()}, {}};
}

BufferShape& buffer_shape_of(TensorLike& tensor) {
  BufferShape* shape = tensor.shape.get_if<BufferShape>();
  if (shape == nullptr) base::panic("not implemented");
  return *shape;
}

// A failure here is a broken invariant.
template <class R>
void enforce(R result) {
  if (!result) base::panic(result.error().message());
}

}  // namespace

TensorLike TensorLike::into_int4_decoded() && {
  if (!is_packed_int4(element_type.kind())) return std::move(*this);
  element_type = ElementType(ElementKind::Int4Decoded, carried_quantization(element_type));
  buffer = IrBuffer::from_vec(unpack_int4(buffer));
  enforce(check_per_tensor_quantization());
  return std::move(*this);
}

TensorLike TensorLike::into_int4() && {
  if (element_type.kind() != ElementKind::Int4Decoded) return std::move(*this);
  buffer = IrBuffer::encode_int4(std::move(buffer), element_type);
  element_type = ElementType(ElementKind::Int4, carried_quantization(element_type));
  enforce(check_per_tensor_quantization());
  return std::move(*this);
}

TensorLike TensorLike::double_int4_to_decoded() && {
  if (element_type.kind() != ElementKind::DoubleInt4) return std::move(*this);
  element_type = ElementType(ElementKind::Int4Decoded, carried_quantization(element_type));
  enforce(buffer_shape_of(*this).scale_up_tail(2));
  buffer = IrBuffer::from_vec(unpack_int4(buffer));
  enforce(check_per_tensor_quantization());
  return std::move(*this);
}

TensorLike TensorLike::into_double_int4() && {
  if (!is_packed_int4(element_type.kind())) return std::move(*this);
  element_type = ElementType(ElementKind::DoubleInt4, carried_quantization(element_type));
  enforce(buffer_shape_of(*this).scale_down_tail(2, true));
  enforce(check_per_tensor_quantization());
  return std::move(*this);
}

}  // namespace npu_ir_common
