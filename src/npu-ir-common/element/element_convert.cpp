#include "npu-ir-common/element/element_convert.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <span>
#include <type_traits>
#include <vector>

#include "base/panic.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/quantization_rules.h"
#include "npu-ir-common/element/scalar_quantize.h"
#include "npu-ir-common/internal/map_elements.h"

namespace npu_ir_common {

namespace {

// --- which kinds convert in which direction --------------------------------------------------

enum class Direction { Dequantize, Accumulate, Store };

using KindSet = std::array<bool, kElementKindCount>;

constexpr KindSet kinds(std::initializer_list<ElementKind> list) {
  KindSet set{};
  for (const ElementKind kind : list) set[static_cast<std::size_t>(kind)] = true;
  return set;
}

using K = ElementKind;
constexpr KindSet kDequantized =
    kinds({K::Float32, K::Bfloat16, K::Float16, K::Float8e4m3, K::Float8e5m2, K::Float64, K::Bool, K::RawInt32,
           K::RawInt64, K::Uint8, K::Int8, K::Int32, K::Int4, K::Int4Decoded});
constexpr KindSet kAccumulated = kinds({K::Bool, K::Uint8, K::Int8, K::Int32, K::Int4, K::Int4Decoded});
constexpr KindSet kStored = kinds({K::Float32, K::Bfloat16, K::Float16, K::Float8e4m3, K::Float8e5m2, K::Float64,
                                   K::Bool, K::Uint8, K::Int8, K::Int32, K::Int4, K::Int4Decoded, K::DoubleInt4});

constexpr std::string_view direction_name(Direction direction) {
  switch (direction) {
    case Direction::Dequantize: return "dequantized";
    case Direction::Accumulate: return "accumulation";
    case Direction::Store: return "store";
  }
  return "";
}

template <class T>
bool served_by(ElementKind kind) {
  return visit_element_type(kind, []<class U>(std::type_identity<U>) { return std::is_same_v<U, T>; });
}

// The caller must have chosen a kind that converts in this direction through T; DoubleInt4
// is stored through its decoded form, one i4 per value.
template <class T>
void expect_conversion(Direction direction, const ElementType& type) {
  const KindSet& accepted = direction == Direction::Dequantize   ? kDequantized
                            : direction == Direction::Accumulate ? kAccumulated
                                                                 : kStored;
  const ElementKind kind = type.kind();
  const bool decoded_pair = std::is_same_v<T, i4> && kind == ElementKind::DoubleInt4;
  if (accepted[static_cast<std::size_t>(kind)] && (served_by<T>(kind) || decoded_pair)) return;
  base::panic_unreachable(fmt::format("no {} conversion for {:?}", direction_name(direction), type));
}

// --- quantization parameters, derived once per call ------------------------------------------

// The scale and zero point of one parameter. A failed derivation stops the call only when an
// element that uses the parameter is converted, with the message of the failing rule.
struct DerivedQuantization {
  double scale = 1.0;
  int32_t zero_point = 0;
  bool zero_point_sound = true;
  bool scale_sound = true;  // and the zero point too
  ZeroPointFault fault = ZeroPointFault::None;
  const QuantizationParameter* source = nullptr;
};

DerivedQuantization derive(ElementKind kind, const QuantizationParameter& parameter) {
  const double scale = parameter_scale(kind, parameter);
  const ZeroPointOutcome zero_point = try_parameter_zero_point(kind, parameter);
  const bool zero_point_sound = zero_point.fault == ZeroPointFault::None;
  return {
      scale,     zero_point.zero_point, zero_point_sound, zero_point_sound && is_normal_scale(scale), zero_point.fault,
      &parameter};
}

// For the conversions that scale: the zero point and the scale must be sound.
[[noreturn]] void stop_on(const DerivedQuantization& d) {
  if (d.fault != ZeroPointFault::None) panic_zero_point_fault(d.fault, *d.source);
  panic_abnormal_scale(d.scale);
}

struct DerivedGrid {
  std::vector<DerivedQuantization> values;
  base::NdLayout layout;

  ParameterGrid<DerivedQuantization> grid() const { return {values, layout}; }
};

base::Result<DerivedGrid, base::Report> derived_grid(const ElementType& type, std::span<const size_t> shape) {
  const QuantizationInfo& info = *type.quantization_info();
  DerivedGrid derived{{}, VL_TRY(info.parameter_layout(shape, false))};
  const std::span<const QuantizationParameter> parameters = info.quantization_parameters;
  if (auto reach = base::check_extent(derived.layout, sizeof(DerivedQuantization),
                                      parameters.size() * sizeof(DerivedQuantization));
      !reach) {
    return base::unexpected(base::Report(
        fmt::format("quantization parameters of {:?} for shape {:?}: {}", type, base::dbg(shape), reach.error())));
  }
  derived.values.reserve(parameters.size());
  for (const QuantizationParameter& parameter : parameters) derived.values.push_back(derive(type.kind(), parameter));
  return derived;
}

// --- element conversions -----------------------------------------------------------------

template <class T>
constexpr bool kPlainDequantized = OneOf<T, float, bf16, f16, f8_e4, f8_e5, double, bool, int32_t, int64_t>;

template <class T>
double to_dequantized_value(T value) {
  if constexpr (std::is_same_v<T, bf16>) {
    return widen_bf16_to_f64(value);
  } else if constexpr (std::is_same_v<T, f16>) {
    return widen_f16_to_f64(value);
  } else if constexpr (std::is_same_v<T, f8_e4>) {
    return f8_e4m3_to_f64(value.bits);
  } else if constexpr (std::is_same_v<T, f8_e5>) {
    return f8_e5m2_to_f64(value.bits);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? 1.0 : 0.0;
  } else {
    return static_cast<double>(value);  // exact but for i64 beyond 2^53: nearest, ties to even
  }
}

template <class T>
T from_dequantized_value(double value) {
  if constexpr (std::is_same_v<T, bf16>) {
    return f64_to_bf16_saturating(value);
  } else if constexpr (std::is_same_v<T, f16>) {
    return quantize_f16(value);
  } else if constexpr (std::is_same_v<T, f8_e4>) {
    return f8_e4::from_bits(f64_to_f8_e4m3(value));
  } else if constexpr (std::is_same_v<T, f8_e5>) {
    return f8_e5::from_bits(f64_to_f8_e5m2(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value != 0.0;  // NaN gives true
  } else {
    return static_cast<T>(value);  // f32: nearest, ties to even; beyond the range infinite
  }
}

}  // namespace

template <DequantizableHost T>
base::Result<base::NdArray<double>, base::Report> to_dequantized_array(const base::NdView<T>& values,
                                                                       const ElementType& type) {
  expect_conversion<T>(Direction::Dequantize, type);
  if constexpr (QuantizedHost<T>) {
    if (type.is_quantized()) {
      const DerivedGrid derived = VL_TRY(derived_grid(type, values.shape()));
      return map_elements<double>(values, derived.grid(), [](T q, const DerivedQuantization& d) {
        if (!d.scale_sound) [[unlikely]]
          stop_on(d);
        return dequantize_prechecked(q, d.zero_point, d.scale);
      });
    }
  }
  if constexpr (kPlainDequantized<T>) {
    return map_elements<double>(values, [](T value) { return to_dequantized_value(value); });
  } else {
    base::panic_unreachable("a quantized host type serves quantized kinds only");
  }
}

template <AccumulableHost T>
base::Result<base::NdArray<int32_t>, base::Report> to_accumulation_array(const base::NdView<T>& values,
                                                                         const ElementType& type) {
  expect_conversion<T>(Direction::Accumulate, type);
  if constexpr (std::is_same_v<T, bool>) {
    return map_elements<int32_t>(values, [](bool value) { return value ? 1 : 0; });
  } else {
    // The scale enters only through the zero point.
    const DerivedGrid derived = VL_TRY(derived_grid(type, values.shape()));
    return map_elements<int32_t>(values, derived.grid(), [](T q, const DerivedQuantization& d) {
      if (!d.zero_point_sound) [[unlikely]]
        stop_on(d);
      return offset_from_zero_point(q, d.zero_point);
    });
  }
}

template <StorableHost T>
base::Result<base::NdArray<T>, base::Report> from_dequantized_array(const base::NdView<double>& values,
                                                                    const ElementType& type) {
  expect_conversion<T>(Direction::Store, type);
  if constexpr (QuantizedHost<T>) {
    if (type.quantization_info()->quantization_parameters.size() == 1) {
      // Per tensor: derived once, before mapping; the scale is checked as each element is.
      const auto [zero_point, scale] = type.zero_point_and_scale();
      if (!values.is_empty()) check_scale(scale);
      return map_elements<T>(
          values, [zero_point, scale](double value) { return quantize_prechecked<T>(value, zero_point, scale); });
    }
    const DerivedGrid derived = VL_TRY(derived_grid(type, values.shape()));
    return map_elements<T>(values, derived.grid(), [](double value, const DerivedQuantization& d) {
      if (!d.scale_sound) [[unlikely]]
        stop_on(d);
      return quantize_prechecked<T>(value, d.zero_point, d.scale);
    });
  } else {
    return map_elements<T>(values, [](double value) { return from_dequantized_value<T>(value); });
  }
}

#define VL_DEQUANTIZED_INSTANCE(T)                                                                        \
  template base::Result<base::NdArray<double>, base::Report> to_dequantized_array(const base::NdView<T>&, \
                                                                                  const ElementType&);
#define VL_ACCUMULATION_INSTANCE(T)                                                                         \
  template base::Result<base::NdArray<int32_t>, base::Report> to_accumulation_array(const base::NdView<T>&, \
                                                                                    const ElementType&);
#define VL_STORE_INSTANCE(T)                                                                                \
  template base::Result<base::NdArray<T>, base::Report> from_dequantized_array(const base::NdView<double>&, \
                                                                               const ElementType&);

VL_DEQUANTIZED_INSTANCE(float)
VL_DEQUANTIZED_INSTANCE(bf16)
VL_DEQUANTIZED_INSTANCE(f16)
VL_DEQUANTIZED_INSTANCE(f8_e4)
VL_DEQUANTIZED_INSTANCE(f8_e5)
VL_DEQUANTIZED_INSTANCE(double)
VL_DEQUANTIZED_INSTANCE(bool)
VL_DEQUANTIZED_INSTANCE(int64_t)
VL_DEQUANTIZED_INSTANCE(uint8_t)
VL_DEQUANTIZED_INSTANCE(int8_t)
VL_DEQUANTIZED_INSTANCE(int32_t)
VL_DEQUANTIZED_INSTANCE(i4)

VL_ACCUMULATION_INSTANCE(bool)
VL_ACCUMULATION_INSTANCE(uint8_t)
VL_ACCUMULATION_INSTANCE(int8_t)
VL_ACCUMULATION_INSTANCE(int32_t)
VL_ACCUMULATION_INSTANCE(i4)

VL_STORE_INSTANCE(float)
VL_STORE_INSTANCE(bf16)
VL_STORE_INSTANCE(f16)
VL_STORE_INSTANCE(f8_e4)
VL_STORE_INSTANCE(f8_e5)
VL_STORE_INSTANCE(double)
VL_STORE_INSTANCE(bool)
VL_STORE_INSTANCE(uint8_t)
VL_STORE_INSTANCE(int8_t)
VL_STORE_INSTANCE(int32_t)
VL_STORE_INSTANCE(i4)

}  // namespace npu_ir_common
