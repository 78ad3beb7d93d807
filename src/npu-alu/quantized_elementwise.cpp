/*
 * Derives the fixed-point parameters of quantized addition, subtraction and division from real
 * scales, and computes quotients with integer arithmetic alone. Floating point appears where the
 * parameters are made; the element kernel sees only zero points, a multiplier and a shift. The
 * array driver broadcasts both operands to one shape, walks the left one and hands each pair to
 * the same kernel template that backs the single-element functions.
 */
#include "npu-alu/quantized_elementwise.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/float_text.h"
#include "base/panic.h"
#include "npu-alu/conv_shape.h"
#include "npu-alu/fixed_point.h"

namespace npu_alu {

namespace {

// Both operands are expressed in units of twice the first scale, which leaves the first a fixed
// factor of 1/2 and needs only two multipliers. With scales 0.5, 0.25 and output 1, the unit is 1,
// the second ratio 0.25 and the output ratio 2^-20, which cancels the left shift of 20. The scales
// may be negative: their sign ends up in the multipliers.
AddSubParams add_sub_params(int32_t first_zero_point, int32_t second_zero_point, int32_t output_zero_point,
                            double first_scale, double second_scale, double output_scale) {
  const double twice = 2.0 * first_scale;
  const QuantizedMultiplier second = quantize_multiplier(second_scale / twice);
  const QuantizedMultiplier output = quantize_multiplier(twice / (output_scale * 1048576.0));
  return {second.multiplier, output.multiplier, first_zero_point, second_zero_point,
          output_zero_point, second.shift,      output.shift,     20};
}

// The comparison is negated so that a NaN on either side also stops.
void check_scale_order(double first_scale, double second_scale) {
  if (!(first_scale >= second_scale)) {
    base::panic(fmt::format("`lhs_scale({})` should be greater than or equal to `rhs_scale({})`.",
                            base::float_display_text(first_scale), base::float_display_text(second_scale)));
  }
}

// A right shift of 32 or more leaves less than one half of the product's magnitude, which
// rounds to 0; the rescaling itself accepts at most 31.
int32_t rescale_or_zero(int32_t x, int32_t multiplier, int8_t shift) {
  if (shift <= -32) return 0;
  return multiply_by_quantized_multiplier(x, multiplier, shift);
}

// Divides by multiplying with the divisor's fixed-point reciprocal, then rescales by the scale
// ratio; the last shift also takes back the bits added on the way.
template <class T>
T quantized_div(const DivParams& params, T lhs, T rhs) {
  constexpr int32_t kLow = std::numeric_limits<T>::min();
  constexpr int32_t kHigh = std::numeric_limits<T>::max();
  const int32_t dividend = base::wrapping_sub(int32_t{lhs}, params.lhs_zero_point);
  const int32_t divisor = base::wrapping_sub(int32_t{rhs}, params.rhs_zero_point);
  // Decided before the reciprocal, so that one only gets a nonzero divisor. For int8_t a positive
  // dividend gives 127, while a negative one and 0 / 0 give -128; the output zero point plays no
  // part.
  if (divisor == 0) return static_cast<T>(dividend > 0 ? kHigh : kLow);
  const FixedPointReciprocal reciprocal = fixed_point_reciprocal(divisor, 31).value();
  // Moving a small dividend up by its unused high bits keeps more significant digits through the
  // rounding of the product.
  const uint8_t headroom = redundant_sign_bits(dividend);
  const int32_t scaled =
      multiply_by_quantized_multiplier(dividend, reciprocal.reciprocal, static_cast<int8_t>(headroom));
  // shift - (headroom + extra bits) on 8 bits, wrapping.
  const auto total = static_cast<uint8_t>(headroom + static_cast<uint8_t>(reciprocal.extra_bits));
  // With params.shift -2, headroom 24 and 5 extra bits, the total is 29 and 254 - 29 = 225 reads
  // back as -31, still rescaled; params.shift -3 gives -32 and a quotient of 0.
  const auto shift = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint8_t>(params.shift) - total));
  const int32_t quotient = rescale_or_zero(scaled, params.multiplier, shift);
  return static_cast<T>(std::clamp(base::wrapping_add(quotient, params.output_zero_point), kLow, kHigh));
}

std::string shape_text(std::span<const size_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

}  // namespace

AddSubParams AddSubParams::for_add(int32_t first_zero_point, int32_t second_zero_point, int32_t output_zero_point,
                                   double first_scale, double second_scale, double output_scale) {
  check_scale_order(first_scale, second_scale);
  return add_sub_params(first_zero_point, second_zero_point, output_zero_point, first_scale, second_scale,
                        output_scale);
}

AddSubParams AddSubParams::for_sub(int32_t first_zero_point, int32_t second_zero_point, int32_t output_zero_point,
                                   bool swapped, double first_scale, double second_scale, double output_scale) {
  // Must see the scales before the signs below are applied: a negated first scale would fail the
  // order.
  check_scale_order(first_scale, second_scale);
  // The operand being subtracted gets the minus sign. Swapped, with scales 0.5 and 0.25, the unit
  // is -1: first / 2 - 0.25 x second, times -1, is 0.25 x second - 0.5 x first, again left minus
  // right.
  return add_sub_params(first_zero_point, second_zero_point, output_zero_point, swapped ? -first_scale : first_scale,
                        swapped ? second_scale : -second_scale, output_scale);
}

DivParams DivParams::make(int32_t lhs_zero_point, int32_t rhs_zero_point, int32_t output_zero_point, double lhs_scale,
                          double rhs_scale, double output_scale) {
  // The scales factor out of the division: (l x ls) / (r x rs) / os is (l / r) x ls / (rs x os).
  // Scales 0.5, 0.25 and 4 give 0.5.
  const QuantizedMultiplier rescale = quantize_multiplier(lhs_scale / (rhs_scale * output_scale));
  return {lhs_zero_point, rhs_zero_point, output_zero_point, rescale.multiplier, rescale.shift};
}

uint8_t quantized_div_u8(const DivParams& params, uint8_t lhs, uint8_t rhs) { return quantized_div(params, lhs, rhs); }
int8_t quantized_div_i8(const DivParams& params, int8_t lhs, int8_t rhs) { return quantized_div(params, lhs, rhs); }
int32_t quantized_div_i32(const DivParams& params, int32_t lhs, int32_t rhs) { return quantized_div(params, lhs, rhs); }

template <class T>
base::Result<base::NdArray<T>, base::Report> quantized_div_arrays(const DivParams& params, base::NdView<T> lhs,
                                                                  base::NdView<T> rhs) {
  const std::optional<ShapeDims> common = broadcast_shapes(lhs.shape(), rhs.shape());
  if (!common) {
    return base::unexpected(
        base::Report(fmt::format("incompatible shapes: {}, {}", shape_text(lhs.shape()), shape_text(rhs.shape()))));
  }
  const base::NdDims shape(common->begin(), common->end());
  const auto broadcast = [&](base::NdView<T> view) -> base::Result<base::NdView<T>, base::Report> {
    base::NdResult<base::NdView<T>> result = view.broadcast_to(shape);
    if (!result) {
      return base::unexpected(
          base::Report(fmt::format("{} failed to be broadcast into {}", shape_text(view.shape()), shape_text(shape))));
    }
    return *std::move(result);
  };
  const base::NdView<T> left = VL_TRY(broadcast(lhs));
  const base::NdView<T> right = VL_TRY(broadcast(rhs));
  if (!std::ranges::equal(left.shape(), right.shape())) {
    return base::unexpected(
        base::Report(fmt::format("incompatible shape: {}, {}", shape_text(left.shape()), shape_text(right.shape()))));
  }
  base::NdResult<base::NdArray<T>> output = base::NdArray<T>::for_overwrite(shape);
  if (!output) return base::unexpected(base::Report(fmt::format("{}", output.error())));
  T* out = output->elements().data();
  // The bare output pointer relies on a row-major walk that visits each index once. For shapes [2,
  // 1] and [3] the result is [2, 3], and index (1, 2) divides lhs (1, 0) by rhs (2) into offset 5.
  left.for_each_indexed(
      [&](std::span<const size_t> index, T a) { *out++ = quantized_div(params, a, right.get(index)); });
  return *std::move(output);
}

// The header declares these instances extern, so the definitions have to be emitted here; a
// further element type needs a line in both places.
template base::Result<base::NdArray<uint8_t>, base::Report> quantized_div_arrays(const DivParams&,
                                                                                 base::NdView<uint8_t>,
                                                                                 base::NdView<uint8_t>);
template base::Result<base::NdArray<int8_t>, base::Report> quantized_div_arrays(const DivParams&, base::NdView<int8_t>,
                                                                                base::NdView<int8_t>);

}  // namespace npu_alu
