/*
 * Moves stored values from one element type's scale and zero point to another's while holding them
 * within a real range. requantize refuses a bad range first, then picks a way. When both tensors
 * hold i8 it checks both quantizations and hands a typed view to requantize_array, which works in
 * integers. Other pairs pass through doubles, clipped and then stored into a clone of the output
 * record. requantize_array returns no error and stops instead, so the range and the quantizations
 * are checked before it is called.
 */
#include "npu-executor-common/primitive/requantize.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/nd_array.h"
#include "base/panic.h"
#include "npu-alu/fixed_point.h"
#include "npu-executor-common/elementwise/unary_kernels.h"
#include "npu-ir-common/access/tensor_dequantize.h"
#include "npu-ir-common/element/scalar_quantize.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

constexpr const char* kRangeCondition = "assertion failed: min <= max";

// Written as a negated <= so that a NaN bound fails too, since min <= max is false whenever either
// one is NaN.
void check_range(double min, double max) {
  if (!(min <= max)) base::panic(kRangeCondition);
}

bool holds_i8(const TensorLike& tensor) {
  return tensor.element_type.kind() == ElementKind::Int8 || tensor.element_type.kind() == ElementKind::RawInt8;
}

}  // namespace

template <class T>
IrBuffer requantize_array(base::NdView<T> values, const npu_ir_common::ElementType& from,
                          const npu_ir_common::ElementType& to, double min, double max) {
  check_range(min, max);
  const auto [from_zero_point, from_scale] = from.zero_point_and_scale();
  const auto [to_zero_point, to_scale] = to.zero_point_and_scale();
  const npu_alu::QuantizedMultiplier factor = npu_alu::quantize_multiplier(from_scale / to_scale);
  // The Q31 form of 1 shifts left before its multiply and would saturate from 2^30 on: equal
  // scales leave the offsets as they are.
  const bool same_scale = from_scale == to_scale;
  // Example: from scale 0.5, zero point 3, to scale 0.25, zero point -1, with the range [0, 3],
  // the bounds are -1 and 11; x = 10 has the offset 7, scaled by 2 to 14, so y = 13 and 11 is
  // stored.
  const T lower = npu_ir_common::quantize_value<T>(min, to_zero_point, to_scale);
  const T upper = npu_ir_common::quantize_value<T>(max, to_zero_point, to_scale);
  // A negative output scale swaps the quantized bounds: a stop at the first element, so that an
  // empty array passes.
  const bool bounds_inverted = lower > upper;
  std::vector<T> result;
  result.reserve(values.size());
  values.for_each([&](T x) {
    const int32_t offset = base::wrapping_sub(int32_t{x}, from_zero_point);
    const int32_t scaled =
        same_scale ? offset : npu_alu::multiply_by_quantized_multiplier(offset, factor.multiplier, factor.shift);
    // This has to come before the clamp: std::clamp is undefined when its lower bound exceeds its
    // upper one.
    if (bounds_inverted) base::panic(kRangeCondition);
    const int32_t y = base::wrapping_add(scaled, to_zero_point);
    result.push_back(static_cast<T>(std::clamp<int32_t>(y, lower, upper)));
  });
  return IrBuffer::from_vec(std::move(result));
}

template IrBuffer requantize_array(base::NdView<int8_t>, const npu_ir_common::ElementType&,
                                   const npu_ir_common::ElementType&, double, double);
template IrBuffer requantize_array(base::NdView<int32_t>, const npu_ir_common::ElementType&,
                                   const npu_ir_common::ElementType&, double, double);

base::Result<IrBuffer, base::Report> requantize(const TensorLike& input, const TensorLike& output, double min,
                                                double max) {
  if (!(min <= max)) return base::unexpected(base::Report(kRangeCondition));
  if (holds_i8(input) && holds_i8(output)) {
    // Only a failure matters here: it goes back as an error, while requantize_array reads the same
    // pair through a call that returns no Result.
    VL_TRY(input.element_type.checked_zero_point_and_scale());
    VL_TRY(output.element_type.checked_zero_point_and_scale());
    const base::NdView<int8_t> values = VL_TRY(input.aligned_view<int8_t>());
    return requantize_array(values, input.element_type, output.element_type, min, max);
  }
  TensorLike result = output.clone_without_buffer();
  const base::NdArray<double> values = VL_TRY(npu_ir_common::to_dequantized_array(input));
  const base::NdArray<double> clipped = map_clip(values.view(), min, max);
  VL_TRY(npu_ir_common::from_dequantized_array(result, clipped.view()));
  return std::move(result).into_buffer();
}

}  // namespace npu_executor_common
