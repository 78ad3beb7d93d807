/*
 * Computes scales and zero points from (min, max) pairs, and the value ranges of raw integer
 * kinds. try_parameter_zero_point holds the zero-point rule and reports a fault as data; the
 * panicking and the checked variants wrap it and share one message text, so they agree on which
 * parameters fail. integer_value_range is separate and fills a process-wide cache on first use.
 */
#include "npu-ir-common/element/quantization_rules.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "base/arith.h"
#include "base/once_cell.h"
#include "base/panic.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/scalar_quantize.h"

namespace npu_ir_common {

namespace {

// Counts the steps between codes, not the codes: -8 to 7 gives 15.
double levels(ElementKind kind) {
  const ElementKindInfo& info = kind_info(kind);
  return static_cast<double>(info.code_max - info.code_min);
}

// Any fault other than Infinite gets the overflow text, so callers rule out None first.
std::string zero_point_fault_text(ZeroPointFault fault, const QuantizationParameter& parameter) {
  if (fault == ZeroPointFault::Infinite) return "zero point is infinite when max == min != 0";
  return fmt::format("zero point of {} overflows for i32 type", parameter);
}

}  // namespace

double parameter_scale(ElementKind kind, const QuantizationParameter& parameter) {
  if (parameter.min == parameter.max) return kDegenerateScale;
  return (parameter.max - parameter.min) / levels(kind);
}

ZeroPointOutcome try_parameter_zero_point(ElementKind kind, const QuantizationParameter& parameter) {
  // Equal bounds must leave before the division below, whose step would be 0.
  if (parameter.min == parameter.max) {
    if (parameter.max == 0.0) return {};
    return {0, ZeroPointFault::Infinite};
  }
  // Written as a negation so that a NaN bound, which fails both comparisons, is a fault too.
  if (kind == ElementKind::Int32 && !(parameter.max >= 0.0 && parameter.min <= 0.0)) {
    return {0, ZeroPointFault::OverflowsI32};
  }
  // The min expressed in steps. For Int4 and (-1, 2) the step is 3 / 15 = 0.2 and this is -5, so
  // the zero point is -8 - (-5) = -3; code -8 then stands for -5 * 0.2 = -1.
  const double lowest = std::round(parameter.min / ((parameter.max - parameter.min) / levels(kind)));
  const auto offset = static_cast<int32_t>(kind_info(kind).code_min);
  // A range far from 0 saturates, then wraps, without a fault: Int4 with (1e12, 1e12 + 1) clamps
  // to 2147483647, and -8 minus that wraps to 2147483641.
  return {base::wrapping_sub(offset, base::saturating_cast<int32_t>(lowest)), ZeroPointFault::None};
}

void panic_zero_point_fault(ZeroPointFault fault, const QuantizationParameter& parameter) {
  base::panic(zero_point_fault_text(fault, parameter));
}

int32_t parameter_zero_point(ElementKind kind, const QuantizationParameter& parameter) {
  const ZeroPointOutcome outcome = try_parameter_zero_point(kind, parameter);
  // The outcome carries zero point 0 on a fault as well, so the fault has to be tested before the
  // number is used.
  if (outcome.fault != ZeroPointFault::None) panic_zero_point_fault(outcome.fault, parameter);
  return outcome.zero_point;
}

base::Result<int32_t, base::Report> checked_parameter_zero_point(ElementKind kind,
                                                                 const QuantizationParameter& parameter) {
  const ZeroPointOutcome outcome = try_parameter_zero_point(kind, parameter);
  if (outcome.fault != ZeroPointFault::None) {
    return base::unexpected(base::Report(zero_point_fault_text(outcome.fault, parameter)));
  }
  return outcome.zero_point;
}

std::vector<int32_t> int4_zero_points(std::span<const QuantizationParameter> parameters) {
  std::vector<int32_t> zero_points;
  zero_points.reserve(parameters.size());
  for (const QuantizationParameter& parameter : parameters) {
    zero_points.push_back(parameter_zero_point(ElementKind::Int4, parameter));
  }
  return zero_points;
}

namespace {

// These bounds serve as both range check and array size, so the raw integer kinds must stay
// contiguous in ElementKind, with RawInt4 first and RawInt64 last.
constexpr auto kFirstRawInteger = static_cast<std::size_t>(ElementKind::RawInt4);
constexpr auto kLastRawInteger = static_cast<std::size_t>(ElementKind::RawInt64);

// The f64 of a code: the dequantizer with zero point 0 and scale 1, or the nearest f64 for
// 64-bit codes, which have no dequantizer.
template <class T>
double code_value(T code) {
  if constexpr (QuantizedStorage<T>) {
    return dequantize_value(code, 0, 1.0);
  } else {
    return static_cast<double>(code);
  }
}

template <class T>
QuantizationParameter code_range() {
  if constexpr (QuantizedStorage<T>) {
    using Limits = quantize_detail::Stored<T>;
    return {code_value(Limits::from_i32(Limits::kMin)), code_value(Limits::from_i32(Limits::kMax))};
  } else {
    static_assert(std::is_same_v<T, int64_t>);
    return {code_value(std::numeric_limits<T>::min()), code_value(std::numeric_limits<T>::max())};
  }
}

// One cell per raw integer kind. Constant initialization makes the cells usable even from other
// static initializers.
constinit std::array<base::OnceCell<QuantizationParameter>, kLastRawInteger - kFirstRawInteger + 1> g_ranges{};

}  // namespace

QuantizationParameter integer_value_range(ElementKind raw_kind) {
  const auto index = static_cast<std::size_t>(raw_kind);
  // Checked before the subtraction below, which would wrap for a smaller unsigned index.
  if (index < kFirstRawInteger || index > kLastRawInteger) {
    base::panic_unreachable(fmt::format("{:?} is not a raw integer kind", raw_kind));
  }
  return g_ranges[index - kFirstRawInteger].get_or_init([&] {
    return visit_element_type(raw_kind, []<class T>(std::type_identity<T>) -> QuantizationParameter {
      if constexpr (QuantizedStorage<T> || std::is_same_v<T, int64_t>) {
        return code_range<T>();
      } else {
        // The visitor is instantiated for other host types too, so this branch has to compile,
        // though a raw integer kind should not reach it.
        base::panic_unreachable("a raw integer kind has an integer host type");
      }
    });
  });
}

}  // namespace npu_ir_common
