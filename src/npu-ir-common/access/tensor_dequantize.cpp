/*
 * Moves tensor data between stored elements and plain numbers by dispatching on the element kind
 * to a host type T and handing a typed array or view to the per-array conversions of the same
 * names. Packed 4-bit data is read through an unpacked copy, paired with the decoded element type
 * so that values and quantization agree. Storing converts the whole array first and only then lets
 * the tensor write it. strided_span stands apart: it is overflow-checked arithmetic on a layout
 * and touches no tensor.
 */
#include "npu-ir-common/access/tensor_dequantize.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/nd_array.h"
#include "base/panic.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/element/element_convert.h"
#include "npu-ir-common/element/element_host_type.h"

namespace npu_ir_common {

namespace {

// Reads the tensor's values as T (packed 4-bit data through its unpacked values) and hands
// them to `use`.
template <class T, class Use>
auto with_values(const TensorLike& tensor, Use&& use) -> decltype(use(base::NdView<T>())) {
  // The compile-time test keeps i4_view out of the other instantiations, and the run-time test
  // singles out the packed kinds. An i4 kind that is not packed falls through to the plain typed
  // view.
  if constexpr (std::is_same_v<T, i4>) {
    if (is_packed_int4(tensor.element_type.kind())) {
      // The unpacked array lives only until this block returns, so `use` must return a result that
      // owns its data. Both callers return a newly built array.
      const base::NdArray<i4> unpacked = VL_TRY(tensor.i4_view());
      return use(unpacked.view());
    }
  }
  return use(VL_TRY(tensor.view<T>()));
}

// The element type whose quantization the unpacked values of packed Int4 carry.
ElementType values_type(const ElementType& type) {
  return type.kind() == ElementKind::Int4 ? type.to_int4_decoded() : type;
}

// Decided by the variant's name: a kind added or renamed with a leading "Raw" changes sides here
// and in the checks of both directions.
bool is_raw_integer_kind(ElementKind kind) { return variant_name(kind).starts_with("Raw"); }

}  // namespace

base::Result<base::NdArray<double>, base::Report> to_dequantized_array(const TensorLike& tensor) {
  const ElementKind kind = tensor.element_type.kind();
  if (kind == ElementKind::DoubleInt4) base::panic_not_implemented();
  if (is_raw_integer_kind(kind) && kind != ElementKind::RawInt32 && kind != ElementKind::RawInt64) {
    base::panic_unreachable();
  }
  // The dispatch below still runs on the undecoded kind, which with_values needs to recognise
  // packed data; only the conversion sees the decoded type.
  const ElementType type = values_type(tensor.element_type);
  using Out = base::Result<base::NdArray<double>, base::Report>;
  return visit_element_type(kind, [&]<class T>(std::type_identity<T>) -> Out {
    // The visitor is instantiated for each host type it may be called with, so a type without a
    // conversion has to be discarded at compile time and stop at run time instead.
    if constexpr (DequantizableHost<T>) {
      if constexpr (std::is_same_v<T, int32_t>) {
        // The typed view of i32 serves Int32 and RawInt32 alike.
        if (kind == ElementKind::RawInt32) {
          return npu_ir_common::to_dequantized_array(VL_TRY(tensor.view_unchecked<int32_t>()), type);
        }
      }
      return with_values<T>(
          tensor, [&](const base::NdView<T>& values) { return npu_ir_common::to_dequantized_array(values, type); });
    } else {
      base::panic_unreachable();
    }
  });
}

base::Result<base::NdArray<int32_t>, base::Report> to_accumulation_array(const TensorLike& tensor) {
  const ElementKind kind = tensor.element_type.kind();
  if (kind == ElementKind::DoubleInt4) base::panic_not_implemented();
  // Bool is the one unquantized kind let through, since its 0 or 1 needs no zero point.
  if (!tensor.element_type.is_quantized() && kind != ElementKind::Bool) base::panic_unreachable();
  const ElementType type = values_type(tensor.element_type);
  using Out = base::Result<base::NdArray<int32_t>, base::Report>;
  return visit_element_type(kind, [&]<class T>(std::type_identity<T>) -> Out {
    if constexpr (AccumulableHost<T>) {
      return with_values<T>(
          tensor, [&](const base::NdView<T>& values) { return npu_ir_common::to_accumulation_array(values, type); });
    } else {
      base::panic_unreachable();
    }
  });
}

base::Result<void, base::Report> from_dequantized_array(TensorLike& tensor, const base::NdView<double>& values) {
  const ElementKind kind = tensor.element_type.kind();
  if (is_raw_integer_kind(kind)) base::panic_unreachable(fmt::format("{}", tensor.element_type));
  // Its values would be stored through the i4 view, which does not serve it.
  if (kind == ElementKind::DoubleInt4) return check_view_element_type<i4>(tensor.element_type);
  const ElementType type = values_type(tensor.element_type);
  // With a parameter count other than one, an element's position decides its parameter, so an
  // array of other extents would be scaled by the wrong ones. A single parameter fits every
  // element, and the array may then differ in shape from the tensor.
  if (const QuantizationInfo* quantization = type.quantization_info();
      quantization != nullptr && quantization->quantization_parameters.size() != 1) {
    const std::vector<uint64_t> sizes = tensor.shape.to_sizes();
    if (!std::ranges::equal(values.shape(), sizes)) {
      base::panic_assert_eq_failed(fmt::format("{:?}", base::dbg(values.shape())),
                                   fmt::format("{:?}", base::dbg(sizes)));
    }
  }
  return visit_element_type(kind, [&]<class T>(std::type_identity<T>) -> base::Result<void, base::Report> {
    if constexpr (StorableHost<T>) {
      // A failed conversion returns here, before write_array has touched the tensor.
      const base::NdArray<T> stored = VL_TRY(npu_ir_common::from_dequantized_array<T>(values, type));
      return tensor.write_array(stored.view());
    } else {
      base::panic_unreachable();
    }
  });
}

uint64_t strided_span(const ShapeWithStride& layout) {
  if (layout.stride.empty()) {
    uint64_t product = 1;
    for (const uint64_t size : layout.shape) {
      const std::optional<uint64_t> next = base::checked_mul(product, size);
      if (!next) base::panic_overflow("multiply");
      product = *next;
    }
    return product;
  }
  // Must come before the loop, where size - 1 would wrap around for a size of 0.
  if (std::ranges::find(layout.shape, uint64_t{0}) != layout.shape.end()) return 0;
  if (layout.shape.size() != layout.stride.size()) {
    base::panic_assert_eq_failed(std::to_string(layout.shape.size()), std::to_string(layout.stride.size()));
  }
  // Starts at 1 for the element at the origin; each axis then adds the distance to its last
  // element. Sizes {2, 3} with strides {8, 2} give 1 + 1 x 8 + 2 x 2 = 13 slots, though only 6
  // elements exist.
  uint64_t span = 1;
  for (std::size_t axis = 0; axis < layout.shape.size(); ++axis) {
    const std::optional<uint64_t> reach = base::checked_mul(layout.shape[axis] - 1, layout.stride[axis]);
    const std::optional<uint64_t> next = reach ? base::checked_add(span, *reach) : std::nullopt;
    if (!next) base::panic_overflow("multiply");
    span = *next;
  }
  return span;
}

}  // namespace npu_ir_common
