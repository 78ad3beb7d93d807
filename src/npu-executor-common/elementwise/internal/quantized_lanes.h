// The dense runs of the quantized 8-bit Mul, Add and Sub eight lanes at a time with AVX2 (the
// Add and Sub sixteen where their 16-bit form serves), for the element functions' parameters
// with which the lanes give the element functions' values exactly. A run takes 32 elements a step, the last ones from
// copies padded to a whole step unless fewer than 8 are left, and returns the number of elements it wrote; the element
// function takes the rest. `of` gives nothing on a processor without AVX2 or for parameters the
// lanes do not serve, which keep the element function alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "npu-alu/quantized_elementwise.h"
#include "npu-executor-common/elementwise/quantized_mul.h"

namespace npu_executor_common::quantized_lanes {

// The narrow Mul on u8 or i8 operands and output of the same signedness, with a finite
// multiplier and an output zero point that keeps the bounds of the rounded value below 2^22:
// the scaled value is then held within those bounds before rounding (the same as holding the
// rounded value), and rounds halves away from zero by adding just under one half with its
// sign and truncating, which is exact for every f32 of that size in the default rounding mode
// that the executor's calculations run under. Where every offset from the zero points fits in
// 16 bits the offsets and their products take 16 lanes an operation (`short_offsets`), and
// where no scaled value reaches 2^21 in magnitude the packs' saturation is the clamp, without
// holding the values first (`held` false).
struct MulLanes {
  bool signed_elements = false;
  int32_t a_zero_point = 0;
  int32_t b_zero_point = 0;
  int32_t output_zero_point = 0;
  float multiplier = 0.0F;
  float low = 0.0F;
  float high = 0.0F;
  bool short_offsets = false;
  bool held = true;
  // Whether some scaled value may be a half-integer. Where none is, rounding to nearest with
  // ties to even, as the conversion does in that mode, gives the same values in one step.
  bool ties_reached = true;

  template <class In, class Out>
  static std::optional<MulLanes> of(const NarrowQuantizedMulElement<In, Out>& narrow);

  // The same lanes, told whether ties are reached where they take 16-bit offsets and hold no
  // values: the first call with a multiplier and product range checks every product, later
  // ones take what that found.
  MulLanes with_ties_checked() const;

  ptrdiff_t run(std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) const;
};

// One fixed-point rescale without a left shift, x x multiplier x 2^(-right - 31) rounded as
// npu_alu::multiply_by_quantized_multiplier rounds it: both of its roundings in one floor of
// the 64-bit product plus a constant, less 2^31 where the high product is negative.
struct RescaleLanes {
  int32_t multiplier = 0;
  int32_t right = 0;
};

// The second term's rescale in 32-bit lanes, where the offset d of the second operand shifted
// left by L bits does not wrap and the multiplier M is 0 or at least 2^30 in magnitude (as
// quantized multipliers are): the rounded value is then
//   floor((d x M + 2^(30 - L) + c x 2^(31 - L)) / 2^shift),  shift = 31 + right - L,
// with c as in the 64-bit form, the high product negative exactly where d and M have opposite
// signs; M split at the shift, high x 2^shift + low, makes it d x high + floor((d x low +
// constant) / 2^shift), exact in 32 bits for the offsets of zero points near the stored range.
struct SecondTermLanes {
  int32_t high = 0;
  int32_t low = 0;
  int32_t multiplier_sign = 0;  // -1, 0 or 1
  int32_t constant = 0;
  int32_t negative_add = 0;  // -2^(31 - L) where right > 0
  int32_t shift = 0;
};

// The output rescale on the magnitude of a sum that never wraps: for the product p = s x M,
// npu_alu::multiply_by_quantized_multiplier rounds to
//   sign(p) x floor((|p| + 2^30 + 2^(right + 30) - [p < 0]) / 2^(31 + right)),
// both of its roundings symmetric about zero but for the doubling high multiply's nudge of
// 1 - 2^30 below zero. Where no |s| up to the largest sum's makes |s| x |M| + 2^30 + 2^(right + 30)
// a multiple of 2^(31 + right), the - [p < 0] never changes the floor and is left out; a right
// shift of at least 1 leaves the odd lanes' quotients in the high halves of their products.
struct MagnitudeRescaleLanes {
  uint32_t magnitude = 0;  // |M|
  uint64_t added = 0;      // 2^30 + 2^(right + 30)
  int32_t shift = 0;       // 31 + right
  bool negative = false;   // M < 0
};

// The second term's rescale in the magnitude form, in 32-bit lanes: the offset d gives
// sign(d x M) x (|d| x high + floor((|d| x low + constant) / 2^shift)).
struct SecondMagnitudeLanes {
  uint32_t high = 0;
  uint32_t low = 0;
  uint32_t constant = 0;
  int32_t shift = 0;
  bool negative = false;  // M < 0

  // The term is sign(M) x d x high where there is no low part (the constant, below 2^shift,
  // then adds nothing), as where the second operand's scale is the first one's times a ratio
  // of few significant bits, such as 3/4.
  bool linear() const { return low == 0; }
};

// The Add or Sub of a linear second term and the magnitude output rescale into an 8-bit
// output, in 16-bit lanes: the sum of the terms is g x t for
//   t = a x x' + b x y' - offset,
// x' and y' the operands' bytes read as unsigned, g the largest power of two that divides both
// terms' factors, a and b what is left of them (a + |b| at most 128, so that t is one pair
// product sum of bytes), and the rescaled |t| is
//   mulhi(|t| x 2^up + added, scale) / 2^down
// in unsigned 16-bit arithmetic, a form kept only where it gives the 64-bit rescale's output for
// every t the operands reach (found once for a set of parameters and kept, as the check costs
// about as much as a call on 2^16 elements).
struct ShortAddSubLanes {
  bool signed_elements = false;
  bool output_negative = false;  // the rescaled value is taken off the output zero point
  int8_t a = 0;
  int8_t b = 0;
  int16_t offset = 0;
  int16_t output_zero_point = 0;
  uint16_t added = 0;
  uint16_t scale = 0;
  int32_t up = 0;
  int32_t down = 0;
};

// The fixed-point Add or Sub (requantized_sum) on u8 or i8 operands into an output of their
// kind or i32, where both rescales shift right by at most 31 and neither multiplier is the
// i32 minimum; the 32-bit steps wrap as the element function's do.
struct AddSubLanes {
  bool signed_elements = false;
  bool wide_output = false;  // i32, stored as it is; else the operands' kind, clamped
  int32_t first_zero_point = 0;
  int32_t second_zero_point = 0;
  int32_t output_zero_point = 0;
  int32_t left_shift = 0;
  RescaleLanes second_rescale;
  RescaleLanes output_rescale;
  std::optional<SecondTermLanes> second_term;  // where it serves, in place of second_rescale
  // Where the terms' sum never wraps and the form is exact, in place of output_rescale.
  std::optional<MagnitudeRescaleLanes> output_magnitude;
  // With the output's, in place of both rescales' other forms.
  std::optional<SecondMagnitudeLanes> second_magnitude;
  // Where with_short_form found one, in place of all of the above.
  std::optional<ShortAddSubLanes> short_form;

  template <class In, class Out>
  static std::optional<AddSubLanes> of(const npu_alu::AddSubParams& params);

  // The same lanes with the 16-bit form where these parameters have one: the first call with
  // a set of parameters checks it, later ones take what that found.
  AddSubLanes with_short_form() const;

  ptrdiff_t run(std::byte* out, const std::byte* first, const std::byte* second, ptrdiff_t n) const;
  // The results of all 65,536 operand pairs, the first operand's byte high in the index.
  void tabulate(std::byte* table) const;
};

// An element function with lanes for its dense runs (zip's runs take `lanes` where they have
// it); the element function serves every other run and the rest of a dense one.
template <class Element, class Lanes>
struct Laned {
  // At about 0.4 ns an element, a walk pays for oneTBB's chunks from this many elements on.
  static constexpr size_t kParallelFrom = size_t{1} << 16;

  Element element;
  Lanes lanes;

  template <class A, class B>
  auto operator()(A a, B b) const {
    return element(a, b);
  }
};
template <class Element, class Lanes>
Laned(Element, Lanes) -> Laned<Element, Lanes>;

}  // namespace npu_executor_common::quantized_lanes
