#include "npu-ir-common/access/tensor_cast.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <vector>

#include "base/nd_array.h"
#include "base/panic.h"
#include "npu-ir-common/access/tensor_dequantize.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/quantization_rules.h"
#include "npu-ir-common/element/scalar_quantize.h"
#include "npu-ir-common/internal/map_elements.h"

namespace npu_ir_common {

namespace {

bool is_raw_integer(ElementKind kind) { return variant_name(kind).starts_with("Raw"); }

bool is_float(ElementKind kind) {
  return !kind_info(kind).quantized && kind != ElementKind::Bool && !is_raw_integer(kind);
}

base::Report unsupported(const ElementType& current, const ElementType& requested) {
  return base::Report(fmt::format("not supported yet ({}, {})", current, requested));
}

// Bool to RawInt32: 1 for true, 0 for false.
base::Result<void, base::Report> bool_to_raw_i32(TensorLike& tensor, const ElementType& requested) {
  const base::NdArray<int32_t> values =
      map_elements<int32_t>(VL_TRY(tensor.view<bool>()), [](bool value) { return value ? 1 : 0; });
  tensor.set_element_type(requested);
  return tensor.write_array(values.view());
}

// Int8 to RawInt9: each stored value minus the one zero point all parameters share.
base::Result<void, base::Report> int8_to_raw_i9(TensorLike& tensor, const ElementType& requested) {
  const std::vector<QuantizationParameter>& parameters =
      tensor.element_type.quantization_info()->quantization_parameters;
  if (parameters.empty()) base::panic("an Int8 tensor without quantization parameters has no zero point");
  std::vector<int32_t> zero_points;
  for (const QuantizationParameter& parameter : parameters) {
    zero_points.push_back(parameter_zero_point(ElementKind::Int8, parameter));
  }
  if (std::ranges::adjacent_find(zero_points, std::ranges::not_equal_to{}) != zero_points.end()) {
    return base::unexpected(base::Report("multi-zeropoints not supported"));
  }
  const int32_t zero_point = zero_points.front();
  const base::NdView<int8_t> stored = VL_TRY(tensor.view<int8_t>());
  if (zero_point < INT8_MIN || zero_point > INT8_MAX) {
    base::panic(fmt::format("zero point {} of an Int8 tensor does not fit i8", zero_point));
  }
  const base::NdArray<i9> values =
      map_elements<i9>(stored, [zero_point](int8_t value) { return i9(static_cast<int16_t>(value - zero_point)); });
  tensor.set_element_type(requested);
  return tensor.write_array(values.view());
}

// The integer values of a raw kind, as real values: its range is its integers at scale 1.
base::Result<base::NdArray<double>, base::Report> raw_values(const TensorLike& tensor) {
  const ElementKind kind = tensor.element_type.kind();
  if (kind == ElementKind::RawInt32 || kind == ElementKind::RawInt64) return to_dequantized_array(tensor);
  return visit_element_type(
      kind, [&]<class T>(std::type_identity<T>) -> base::Result<base::NdArray<double>, base::Report> {
        if constexpr (std::is_same_v<T, int8_t> || std::is_same_v<T, uint8_t> || std::is_same_v<T, int16_t> ||
                      std::is_same_v<T, i5> || std::is_same_v<T, i9>) {
          return map_elements<double>(VL_TRY(tensor.view<T>()), [](T value) {
            if constexpr (std::is_integral_v<T>) {
              return static_cast<double>(value);
            } else {
              return static_cast<double>(value.value());
            }
          });
        } else if constexpr (std::is_same_v<T, i4>) {
          const base::NdArray<i4> values = VL_TRY(tensor.i4_view());
          return map_elements<double>(values.view(), [](i4 value) { return static_cast<double>(value.value()); });
        } else {
          base::panic_unreachable();
        }
      });
}

base::Result<void, base::Report> cast_to_raw(TensorLike& tensor, const ElementType& requested) {
  const ElementKind from = tensor.element_type.kind();
  if (from == ElementKind::Bool && requested.kind() == ElementKind::RawInt32) return bool_to_raw_i32(tensor, requested);
  if (from == ElementKind::Int8 && requested.kind() == ElementKind::RawInt9) return int8_to_raw_i9(tensor, requested);
  return base::unexpected(unsupported(tensor.element_type, requested));
}

}  // namespace

base::Result<void, base::Report> cast_to(TensorLike& tensor, const ElementType& requested) {
  ElementType target = tensor.element_type;
  target.retype(requested);
  if (tensor.buffer.is_empty()) {
    tensor.set_element_type(std::move(target));
    return {};
  }
  if (is_raw_integer(requested.kind())) return cast_to_raw(tensor, requested);
  if (target.is_quantized() && is_float(tensor.element_type.kind())) {
    return base::unexpected(base::Report(
        fmt::format("cannot cast {} data to {}: the float range has no finite scale", tensor.element_type, target)));
  }
  // Raw integers keep their stored values under the carried-over range {min code, max code}.
  const base::NdArray<double> values =
      VL_TRY(is_raw_integer(tensor.element_type.kind()) ? raw_values(tensor) : to_dequantized_array(tensor));
  tensor.set_element_type(std::move(target));
  return from_dequantized_array(tensor, values.view());
}

}  // namespace npu_ir_common
