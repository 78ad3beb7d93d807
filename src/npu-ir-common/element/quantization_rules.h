// The rules that derive a scale and a zero point from one quantization parameter of a
// quantized kind with N levels (code_max - code_min) and zero-point offset O (code_min):
//   scale       2^-52 when min == max (NaN makes them unequal), else (max - min) / N
//   zero point  min == max: 0 when max is 0, else "zero point is infinite when max == min != 0";
//               Int32 needs max >= 0 >= min ("zero point of (m:.., M:..) overflows for i32 type");
//               else O - saturate_i32(round(min / ((max - min) / N))), wrapping
// and the value ranges of the raw integer kinds, each computed once per process.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/element/quantization_info.h"

namespace npu_ir_common {

// The machine epsilon of f64: the scale of a parameter with min == max.
inline constexpr double kDegenerateScale = 0x1p-52;

// Not checked: a negative, infinite or NaN scale is returned as computed.
double parameter_scale(ElementKind kind, const QuantizationParameter& parameter);

enum class ZeroPointFault : uint8_t { None, Infinite, OverflowsI32 };

struct ZeroPointOutcome {
  int32_t zero_point = 0;
  ZeroPointFault fault = ZeroPointFault::None;
};

// The zero point, or why there is none; never stops.
ZeroPointOutcome try_parameter_zero_point(ElementKind kind, const QuantizationParameter& parameter);

// The zero point; a fault stops the operation with its message.
int32_t parameter_zero_point(ElementKind kind, const QuantizationParameter& parameter);

// The zero point, or the fault's message as an error: for parameters that come from a model.
base::Result<int32_t, base::Report> checked_parameter_zero_point(ElementKind kind,
                                                                 const QuantizationParameter& parameter);

[[noreturn]] void panic_zero_point_fault(ZeroPointFault fault, const QuantizationParameter& parameter);

// The zero points of 4-bit parameters (codes -8 to 7), in parameter order.
std::vector<int32_t> int4_zero_points(std::span<const QuantizationParameter> parameters);

// The (min, max) of the codes of a raw integer kind (RawInt4 to RawInt64) as f64; the
// RawInt64 maximum is 2^63, the nearest f64 of its largest code.
QuantizationParameter integer_value_range(ElementKind raw_kind);

}  // namespace npu_ir_common
