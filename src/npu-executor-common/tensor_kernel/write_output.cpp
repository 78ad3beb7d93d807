#include "npu-executor-common/tensor_kernel/write_output.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "npu-ir-common/access/tensor_permute.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "vod-izodo/permutation.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TensorLike;
using Written = base::Result<IrBuffer, base::Report>;

template <class T>
IrBuffer buffer_of(base::NdArray<T> array) {
  return IrBuffer::from_vec(std::move(array).into_elements());
}

// The value as a strided tensor of the axes the write matches: its own layout without axes of
// size 0 and 1, or the input axes other than those of size 1 over its data.
base::Result<TensorLike, base::Report> settled_value(const npu_ir::tensor_kernel::Write& write,
                                                     const TensorLike& value) {
  TensorLike copy = value;
  if (const auto* strided = value.shape.get_if<npu_ir_common::StridedShape>()) {
    copy.shape = strided->squeeze();
    return copy;
  }
  copy.shape = npu_ir_common::Shape::from_tagged_axes(write.input.shape.non_unit_axes());
  return copy.with_original_shape();
}

base::Result<std::vector<uint64_t>, base::Report> output_order(const TensorLike& settled,
                                                               const std::vector<TaggedAxis>& output) {
  const std::vector<const npu_ir_common::AxisTag*> tags = settled.shape.iter_axis_tags();
  auto entries = vod_izodo::numbered_entries(tags);
  const size_t source_count = entries.size();
  const std::optional<vod_izodo::Permutation> order = vod_izodo::take_matching_axes(
      output, entries, [](const npu_ir_common::AxisTag* tag, const TaggedAxis& axis) { return *tag == axis.tag; },
      [](const TaggedAxis& axis) { return axis.size == 1; });
  if (!order) return base::unexpected(base::Report("incompatible sequences"));
  if (order->size() != source_count) {
    return base::unexpected(base::Report(fmt::format(
        "different length of sequences: from_len ({}) != permutation.len() ({})", source_count, order->size())));
  }
  return std::vector<uint64_t>(order->begin(), order->end());
}

template <class T>
Written copied(const TensorLike& value) {
  const base::NdView<T> view = VL_TRY(value.view<T>());
  return IrBuffer::from_vec(npu_ir_common::to_row_major_vec(view));
}

Written copied_as_stored(const TensorLike& value) {
  return npu_ir_common::visit_element_type(value.element_type.kind(),
                                           [&]<class T>(std::type_identity<T>) { return copied<T>(value); });
}

Written unsupported_output(const ElementType& output) {
  return base::unexpected(base::Report(fmt::format("unsupported output element type: {}", output)));
}

using FloatNarrowing = IrBuffer (*)(const base::NdView<float>&);
using IntegerNarrowing = IrBuffer (*)(const base::NdView<int32_t>&);

Written narrowed_floats(const TensorLike& value, const ElementType& output) {
  FloatNarrowing narrow = nullptr;
  switch (output.kind()) {
    case ElementKind::Bfloat16: narrow = [](const auto& view) { return buffer_of(f32_array_to_bf16(view)); }; break;
    case ElementKind::Float16: narrow = [](const auto& view) { return buffer_of(f32_array_to_f16(view)); }; break;
    case ElementKind::Float8e4m3:
      narrow = [](const auto& view) { return buffer_of(f32_array_to_f8_e4m3(view)); };
      break;
    case ElementKind::Float8e5m2:
      narrow = [](const auto& view) { return buffer_of(f32_array_to_f8_e5m2(view)); };
      break;
    default: return unsupported_output(output);
  }
  return narrow(VL_TRY(value.view<float>()));
}

IrBuffer packed_low_nibbles(const base::NdView<int32_t>& view) {
  const base::NdArray<npu_ir_common::i4> values = i32_array_to_i4(view);
  return IrBuffer::from_vec(npu_ir_common::pack_i4_pairs(values.elements()));
}

Written narrowed_integers(const TensorLike& value, const ElementType& output) {
  IntegerNarrowing narrow = nullptr;
  switch (output.kind()) {
    case ElementKind::RawInt32:
    case ElementKind::Int32: narrow = [](const auto& view) { return buffer_of(i32_array_to_i32(view)); }; break;
    case ElementKind::RawInt16: narrow = [](const auto& view) { return buffer_of(i32_array_to_i16(view)); }; break;
    case ElementKind::RawInt8:
    case ElementKind::Int8:
    case ElementKind::Bool: narrow = [](const auto& view) { return buffer_of(i32_array_to_i8(view)); }; break;
    case ElementKind::RawInt4:
    case ElementKind::Int4: narrow = packed_low_nibbles; break;
    default: return unsupported_output(output);
  }
  return narrow(VL_TRY(value.view<int32_t>()));
}

Written output_elements(const TensorLike& value, const ElementType& input, const ElementType& output) {
  if (input == output) {
    // Copied as stored, the value's elements must have the output's width.
    if (value.element_type.bit_width() != output.bit_width()) {
      return base::unexpected(
          base::Report(fmt::format("a value of {} cannot be written as {} unchanged", value.element_type, output)));
    }
    return copied_as_stored(value);
  }
  switch (input.kind()) {
    case ElementKind::Float32: return narrowed_floats(value, output);
    case ElementKind::RawInt32:
    case ElementKind::Int32: return narrowed_integers(value, output);
    default: return base::unexpected(base::Report(fmt::format("unsupported input element type: {}", input)));
  }
}

}  // namespace

base::Result<TensorLike, base::Report> write_output(const npu_ir::tensor_kernel::Write& write,
                                                    const TensorLike& value) {
  const std::vector<TaggedAxis>& output = write.output.shape.inner;
  const bool strided = value.shape.get_if<npu_ir_common::StridedShape>() != nullptr;
  const uint64_t value_count =
      strided ? VL_TRY(value.num_elements()) : VL_TRY(npu_ir_common::Shape(write.input.shape).num_elements());
  TensorLike settled = VL_TRY(settled_value(write, value));
  const std::vector<uint64_t> order = VL_TRY(output_order(settled, output));
  VL_TRY(npu_ir_common::permute_axes(settled, order));
  const uint64_t output_count = VL_TRY(npu_ir_common::Shape(write.output.shape).num_elements());
  if (value_count != output_count) {
    return base::unexpected(base::Report(
        fmt::format("the value has {} elements, the output {} {}", value_count, output_count, write.output)));
  }
  // Without elements the squeezed axes would show some: the output's own empty layout instead.
  if (output_count == 0) settled.shape = VL_TRY(write.output.shape.contiguous_strided());
  IrBuffer data = VL_TRY(output_elements(settled, write.input.element_type, write.output.element_type));
  return TensorLike::with_buffer(write.output.shape, write.output.element_type, std::move(data));
}

}  // namespace npu_executor_common
