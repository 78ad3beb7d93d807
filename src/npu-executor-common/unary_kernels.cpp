/*
 * Applies one rule to each element of a view and collects the answers in a new array of the same
 * shape; the NaN test, the negation and the clipping differ in the rule they pass.
 */
#include "npu-executor-common/unary_kernels.h"

#include <fmt/format.h>

#include <cmath>

#include "base/float_text.h"
#include "base/panic.h"

namespace npu_executor_common {

namespace {

bool is_nan(float x) { return std::isnan(x); }
bool is_nan(double x) { return std::isnan(x); }
// With the sign bit masked off, 0x7F80 is infinity and larger patterns are NaNs: 0xFF80 masks to
// 0x7F80 and is not a NaN, 0x7FC0 is one.
bool is_nan(npu_ir_common::bf16 x) { return (x.bits & 0x7FFF) > 0x7F80; }
bool is_nan(npu_ir_common::f16 x) { return (x.bits & 0x7FFF) > 0x7C00; }

// The result of `rule` on every element, in the input's row-major order.
template <class Out, class In, class Rule>
base::NdArray<Out> map_elements(base::NdView<In> input, Rule rule) {
  // The storage starts unset, so the walk below has to write each slot.
  base::NdArray<Out> output = base::NdArray<Out>::for_overwrite(input.shape()).value();
  Out* out = output.elements().data();
  input.for_each([&](In value) { *out++ = rule(value); });
  return output;
}

}  // namespace

template <class T>
base::NdArray<bool> map_is_nan(base::NdView<T> input) {
  return map_elements<bool>(input, [](T x) { return is_nan(x); });
}

template base::NdArray<bool> map_is_nan(base::NdView<float>);
template base::NdArray<bool> map_is_nan(base::NdView<double>);
template base::NdArray<bool> map_is_nan(base::NdView<npu_ir_common::bf16>);
template base::NdArray<bool> map_is_nan(base::NdView<npu_ir_common::f16>);

base::NdArray<bool> map_bit_not(base::NdView<bool> input) {
  return map_elements<bool>(input, [](bool x) { return !x; });
}

base::NdArray<double> map_clip(base::NdView<double> input, double lower, double upper) {
  // The negated comparison also catches a NaN bound, for which <= is false.
  if (!input.is_empty() && !(lower <= upper)) {
    base::panic(fmt::format("min > max, or either was NaN. min = {}, max = {}", base::float_debug_text(lower),
                            base::float_debug_text(upper)));
  }
  return map_elements<double>(input, [=](double x) {
    // Both comparisons are false for a NaN x, so it falls through unchanged.
    const double raised = lower > x ? lower : x;
    return upper < raised ? upper : raised;
  });
}

}  // namespace npu_executor_common
