#include "npu-executor-common/tensor_kernel/vector_ops/input_preparation.h"

#include "base/panic.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/tensor_kernel/zero_points.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorLike;

base::Result<void, base::Report> to_raw_int32(TensorLike& tensor) {
  if (tensor.element_type.kind() == ElementKind::RawInt8) {
    tensor.set_element_type(VL_TRY(ElementType::int8_with_zero_point_and_scale(0, 1.0)));
  } else if (tensor.element_type.kind() == ElementKind::RawInt32) {
    tensor.set_element_type(VL_TRY(ElementType::int32_with_scale(1.0)));
  }
  return remove_zero_points(tensor, ElementKind::RawInt32);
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
