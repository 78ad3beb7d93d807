#include "npu-executor-common/tensor_kernel/vector_ops/input_preparation.h"

#include "base/panic.h"
#include "npu-ir-common/element/quantization_info.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/tensor_kernel/zero_points.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorLike;

// The input less its zero points as RawInt32 words. With one zero point for the whole tensor
// every stored element of the buffer's window is converted in place, so that the input keeps
// its shape (a placed shape its axes and padding), as the float inputs do; per-axis zero points
// are taken position by position, into a dense strided layout.
base::Result<void, base::Report> to_raw_int32(TensorLike& tensor) {
  if (tensor.element_type.kind() == ElementKind::RawInt8) {
    tensor.set_element_type(VL_TRY(ElementType::int8_with_zero_point_and_scale(0, 1.0)));
  } else if (tensor.element_type.kind() == ElementKind::RawInt32) {
    tensor.set_element_type(VL_TRY(ElementType::int32_with_scale(1.0)));
  }
  const npu_ir_common::QuantizationInfo* info = tensor.element_type.quantization_info();
  if (info != nullptr && info->quantization_parameters.size() != 1) {
    return remove_zero_points(tensor, ElementKind::RawInt32);
  }
  TensorLike window = tensor;
  window.shape = npu_ir_common::UnlabeledShape{{tensor.buffer.len() / tensor.element_type.size_in_bytes()}};
  VL_TRY(remove_zero_points(window, ElementKind::RawInt32));
  tensor.set_element_type(ElementKind::RawInt32);
  return tensor.set_buffer(std::move(window.buffer));
}

base::Result<TensorLike, base::Report> prepared_input(const TensorLike& input) {
  TensorLike copy = input;
  switch (input.element_type.kind()) {
    case ElementKind::Float32:
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: VL_TRY(to_evaluation_type(copy)); return copy;
    case ElementKind::Bool:
    case ElementKind::RawInt8:
    case ElementKind::RawInt32:
    case ElementKind::Int8:
    case ElementKind::Int32: VL_TRY(to_raw_int32(copy)); return copy;
    default: base::panic("not yet implemented: not implemented");
  }
}

}  // namespace

base::Result<std::vector<TensorLike>, base::Report> prepare_vector_ops_inputs(std::span<const TensorLike* const> inputs) {
  std::vector<TensorLike> prepared;
  prepared.reserve(inputs.size());
  for (const TensorLike* input : inputs) prepared.push_back(VL_TRY(prepared_input(*input)));
  return prepared;
}

}  // namespace npu_executor_common
