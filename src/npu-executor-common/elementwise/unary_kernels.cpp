// The f64 functions, the NaN tests, boolean negation and clipping.
#include "npu-executor-common/elementwise/unary_kernels.h"

#include <fmt/format.h>

#include <cmath>

#include "base/float_text.h"
#include "base/panic.h"
#include "npu-alu/float_functions.h"
#include "npu-executor-common/internal/zip.h"

namespace npu_executor_common {

namespace {

// The function is a template argument, not a run-time pointer, so each instance has its own
// element loop with a call known at compile time.
template <double (*Function)(double)>
base::NdArray<double> map_f64(base::NdView<double> input) {
  return zip::map_unary<double>(input, [](double x) { return Function(x); });
}

// The std functions are overloaded for several floating types, and the standard does not in
// general allow their address to be taken. These wrappers each give one plain double(double)
// function that can be a template argument.
double c_sin(double x) { return std::sin(x); }
double c_cos(double x) { return std::cos(x); }
double c_exp(double x) { return std::exp(x); }
double c_log(double x) { return std::log(x); }
double c_sqrt(double x) { return std::sqrt(x); }
double c_erf(double x) { return std::erf(x); }

}  // namespace

base::NdArray<double> sin_array(base::NdView<double> input) { return map_f64<c_sin>(input); }
base::NdArray<double> cos_array(base::NdView<double> input) { return map_f64<c_cos>(input); }
base::NdArray<double> exp_array(base::NdView<double> input) { return map_f64<c_exp>(input); }
base::NdArray<double> log_array(base::NdView<double> input) { return map_f64<c_log>(input); }
base::NdArray<double> sqrt_array(base::NdView<double> input) { return map_f64<c_sqrt>(input); }
base::NdArray<double> erf_array(base::NdView<double> input) { return map_f64<c_erf>(input); }
// The npu_alu functions are passed to the template directly, without a wrapper.
base::NdArray<double> sigmoid_array(base::NdView<double> input) { return map_f64<npu_alu::sigmoid>(input); }
base::NdArray<double> tanh_array(base::NdView<double> input) { return map_f64<npu_alu::tanh>(input); }

template <class T>
base::NdArray<bool> map_is_nan(base::NdView<T> input) {
  if constexpr (std::is_same_v<T, npu_ir_common::bf16>) {
    // The mask drops the sign, and 0x7F80 is infinity: 0xFFC0 masks to 0x7FC0 and is a NaN, 0xFF80
    // masks to 0x7F80 and is not.
    return zip::map_unary<bool>(input, [](uint16_t bits) { return (bits & 0x7FFF) > 0x7F80; });
  } else if constexpr (std::is_same_v<T, npu_ir_common::f16>) {
    // The same test with the f16 infinity, 0x7C00: 0xFE00 is a NaN, 0xFC00 is not.
    return zip::map_unary<bool>(input, [](uint16_t bits) { return (bits & 0x7FFF) > 0x7C00; });
  } else {
    // Relies on IEEE comparison, so it breaks under compiler options that assume there are no
    // NaNs.
    return zip::map_unary<bool>(input, [](T x) { return x != x; });
  }
}

// The body is visible in this file alone, so another element type needs a line here and its extern
// declaration in the header.
template base::NdArray<bool> map_is_nan(base::NdView<float>);
template base::NdArray<bool> map_is_nan(base::NdView<double>);
template base::NdArray<bool> map_is_nan(base::NdView<npu_ir_common::bf16>);
template base::NdArray<bool> map_is_nan(base::NdView<npu_ir_common::f16>);

base::NdArray<uint8_t> map_bit_not(base::NdView<uint8_t> input) {
  return zip::map_unary<uint8_t>(input, [](uint8_t x) { return static_cast<uint8_t>(x ^ 1U); });
}

base::NdArray<double> map_clip(base::NdView<double> input, double lower, double upper) {
  // Written as a negation because a comparison with NaN is false, which makes a NaN bound fail
  // too. Equal bounds are accepted.
  if (!input.is_empty() && !(lower <= upper)) {
    base::panic(fmt::format("min > max, or either was NaN. min = {}, max = {}", base::float_debug_text(lower),
                            base::float_debug_text(upper)));
  }
  return zip::map_unary<double>(input, [=](double x) {
    // The operand order decides what a NaN does: both comparisons are false for it, and x is the
    // value kept each time. With bounds 0 and 6, -1 is raised to 0 and 7.5 is lowered to 6.
    const double raised = lower > x ? lower : x;
    return upper < raised ? upper : raised;
  });
}

}  // namespace npu_executor_common
