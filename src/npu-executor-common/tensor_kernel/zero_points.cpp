/*
 * Turns stored quantized integers into their differences from their zero points and rewrites the
 * tensor in place. The switch at the end picks the stored C++ type and the zero-point rule, and
 * one template serves the quantized kinds: it views values and parameters over the same axes,
 * marks the axes where both repeat, evaluates, then replaces shape, element type and buffer. Those
 * marks drive both helpers, one shrinking the views before evaluation and the other laying out the
 * result, so buffer length and strides agree only while both get the same marks.
 */
#include "npu-executor-common/tensor_kernel/zero_points.h"

#include <fmt/format.h>

#include <vector>

#include "base/debug.h"
#include "base/nd_view.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::TensorLike;

// The view with every axis that is broadcast in both views cut to its first index.
template <class T>
base::NdView<T> first_of_broadcast_axes(base::NdView<T> view, const std::vector<bool>& broadcast) {
  for (size_t axis = 0; axis < broadcast.size(); ++axis) {
    // value() relies on the caller marking only axes of size 1 or more, since an empty axis has no
    // index 0 to keep.
    if (broadcast[axis]) view = view.slice(axis, 0, 1).value();
  }
  return view;
}

// Dense row-major strides over the axes that are not broadcast; the broadcast ones keep their
// size at stride 0.
npu_ir_common::StridedShape layout_keeping_broadcast_axes(const TensorLike& tensor, std::span<const size_t> sizes,
                                                          const std::vector<bool>& broadcast) {
  // Only the tagged kinds name their axes; the others' axes take the None tag.
  const npu_ir_common::ShapeKind kind = tensor.shape.kind();
  const bool tagged = kind == npu_ir_common::ShapeKind::TaggedShape || kind == npu_ir_common::ShapeKind::StridedShape;
  const std::vector<const npu_ir_common::AxisTag*> tags =
      tagged ? tensor.shape.iter_axis_tags() : std::vector<const npu_ir_common::AxisTag*>{};
  npu_ir_common::StridedShape shape;
  shape.axes.resize(sizes.size());
  int64_t stride = 1;
  // Runs from the innermost axis outwards, so the stride is the number of stored elements inside
  // the current axis. Sizes [2, 4, 3] with the middle axis broadcast give strides [3, 0, 1] over
  // six stored elements.
  for (size_t axis = sizes.size(); axis-- > 0;) {
    shape.axes[axis] = {axis < tags.size() ? *tags[axis] : npu_ir_common::AxisTag(), sizes[axis],
                        broadcast[axis] ? 0 : stride};
    if (!broadcast[axis]) stride *= static_cast<int64_t>(sizes[axis]);
  }
  return shape;
}

// `kind` names the zero-point rule of the stored values T. Int4Decoded holds one value a byte,
// read as int8_t.
template <class T>
base::Result<void, base::Report> subtract_parameter_zero_points(TensorLike& tensor, const ElementType& target,
                                                                ElementKind kind) {
  const bool decoded = tensor.element_type.kind() == ElementKind::Int4Decoded;
  const base::NdView<T> values = VL_TRY(decoded ? tensor.view_unchecked<T>() : tensor.view<T>());
  const npu_ir_common::QuantizationInfo* info = tensor.element_type.quantization_info();
  if (info == nullptr) {
    return base::unexpected(base::Report(fmt::format("{} carries no quantization parameters", tensor.element_type)));
  }
  const base::NdView<npu_ir_common::QuantizationParameter> parameters =
      VL_TRY(info->parameters_for_shape(values.shape(), false));
  std::vector<bool> broadcast(values.rank());
  for (size_t axis = 0; axis < values.rank(); ++axis) {
    // Both strides must be 0: values that repeat along an axis still give different results if
    // each index has its own zero point. Values of sizes [4, 3] and strides [0, 1] with one zero
    // point for the tensor are evaluated three times, not twelve.
    broadcast[axis] = values.strides()[axis] == 0 && parameters.strides()[axis] == 0 && values.shape()[axis] > 0;
  }
  npu_ir_common::IrBuffer shifted = VL_TRY(to_evaluation_buffer_quantized(
      first_of_broadcast_axes(values, broadcast), first_of_broadcast_axes(parameters, broadcast), kind));
  npu_ir_common::StridedShape shape = layout_keeping_broadcast_axes(tensor, values.shape(), broadcast);
  tensor.shape = npu_ir_common::Shape(std::move(shape));
  // The quantization info was obtained from the element type replaced here, so the parameters have
  // to be used up before this step.
  tensor.set_element_type(target);
  return tensor.set_buffer(std::move(shifted));
}

}  // namespace

base::Result<void, base::Report> remove_zero_points(TensorLike& tensor, const ElementType& target) {
  switch (tensor.element_type.kind()) {
    case ElementKind::RawInt4:
    case ElementKind::RawInt8:
    case ElementKind::RawInt16:
    case ElementKind::RawInt32:
      if (target.kind() != ElementKind::RawInt32) return base::unexpected(base::Report("not supported by HW"));
      return to_evaluation_type(tensor);
    case ElementKind::Bool: {
      // Works on a relabeled copy, so a failure leaves the caller's tensor a Bool. With zero point
      // 0 the stored 0 and 1 come out as 0 and 1.
      TensorLike as_int8 = tensor;
      as_int8.set_element_type(ElementType(ElementKind::Int8, npu_ir_common::QuantizationInfo{{{-128.0, 127.0}}, {}}));
      VL_TRY(subtract_parameter_zero_points<int8_t>(as_int8, target, ElementKind::Int8));
      tensor = std::move(as_int8);
      return {};
    }
    case ElementKind::Int8: return subtract_parameter_zero_points<int8_t>(tensor, target, ElementKind::Int8);
    case ElementKind::Uint8: return subtract_parameter_zero_points<uint8_t>(tensor, target, ElementKind::Uint8);
    case ElementKind::Int32: return subtract_parameter_zero_points<int32_t>(tensor, target, ElementKind::Int32);
    case ElementKind::Int4: {
      // Packed 4-bit values have no address of their own, so a copy is unpacked to one a byte
      // before it can be viewed as int8_t.
      TensorLike decoded = TensorLike(tensor).into_int4_decoded();
      VL_TRY(subtract_parameter_zero_points<int8_t>(decoded, target, ElementKind::Int4));
      tensor = std::move(decoded);
      return {};
    }
    // Already unpacked, but the zero points still follow the Int4 rule, hence the kind passed
    // differs from the tensor's own.
    case ElementKind::Int4Decoded: return subtract_parameter_zero_points<int8_t>(tensor, target, ElementKind::Int4);
    default:
      return base::unexpected(
          base::Report(fmt::format("zero points of {} are not removed for the vector engine", tensor.element_type)));
  }
}

}  // namespace npu_executor_common
