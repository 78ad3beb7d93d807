// The dense runs of the quantized 8-bit Mul, Add and Sub with AVX2, eight 32-bit lanes at a
// time (sixteen 16-bit ones for the Mul and for the Add and Sub of small sums), for
// the element functions' parameters with which the lanes give the element functions' values
// exactly. A run takes 32 elements a step, the last ones from copies padded to a whole step
// unless fewer than 8 are left, and returns the number of elements it wrote; the element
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
// that the executor's calculations run under.
struct MulLanes {
  bool signed_elements = false;
  int32_t a_zero_point = 0;
  int32_t b_zero_point = 0;
  int32_t output_zero_point = 0;
  float multiplier = 0.0F;
  float low = 0.0F;
  float high = 0.0F;

  template <class In, class Out>
  static std::optional<MulLanes> of(const NarrowQuantizedMulElement<In, Out>& narrow);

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

  template <class In, class Out>
  static std::optional<AddSubLanes> of(const npu_alu::AddSubParams& params);

  ptrdiff_t run(std::byte* out, const std::byte* first, const std::byte* second, ptrdiff_t n) const;
};

// The last step of the 16-bit lanes below: a magnitude u of at most 16 bits, held at a cap
// from which on the output is at the kind's ends, and a sign give the output zo + sgn x q,
// saturated, with q = floor((u x 2^p x A + B) / 2^K), A of 16 bits (K = 16 + shift) or, where
// that does not serve, of 32 (K = 32 + shift), and B / 2^K about the rounding constant; the
// sum below the shift stays within 16 bits.
struct ShortRescale {
  bool wide_multiplier = false;
  int16_t output_zero_point = 0;
  uint16_t cap = 0;
  int32_t pre_shift = 0;  // p
  int32_t shift = 0;      // 1 to 15
  uint32_t multiplier = 0;
  uint64_t added = 0;  // B, a multiple of 2^16
};

// The fixed-point Add or Sub (requantized_sum) on u8 or i8 operands into their own kind, 32
// elements a step in 16-bit lanes, where the terms' sum is g x s for a power of two g and a
// small s, so that the output is a function of s alone:
// - the second term is exactly c x d for the offset d of the second operand when its
//   multiplier M is a multiple of 2^(31 - L + right), c = M / 2^(31 - L + right): with a left
//   shift L of at most 23 and zero points within the kind, no offset shifted by L wraps, the
//   doubling high multiply of d x 2^L by M is then exact, and so is the rounding right shift
//   of its result;
// - the first term is e x 2^(L - 1) for the first operand's offset e; g is the largest power
//   of two dividing 2^(L - 1) and c, and s = a1 x e + a2 x d with a1 = 2^(L - 1) / g and
//   a2 = c / g. Where both are at most 64 in magnitude, one multiply-add of the operand bytes
//   by (a1, a2) gives s exactly, within 16 bits (|s| <= 255 x 128);
// - the output, the rescale of g x s plus the output zero point, held within the kind, is
//   the short rescale of |s'| with the sign of s' = s x sgn(output multiplier). The lanes
//   serve only where a check of every s' the operands can give finds the exact rescale's
//   values.
struct ShortSumLanes {
  bool signed_elements = false;
  int8_t first_coefficient = 0;  // a1 x sgn(output multiplier)
  int8_t second_coefficient = 0;
  int16_t offset = 0;  // s' of the operand bytes 0, 0, read as unsigned (i8 ones offset by 128)
  ShortRescale rescale;

  // Nothing where the parameters do not allow the form, where the check finds a value it
  // does not give, or where `elements` are too few to pay for that check.
  template <class In>
  static std::optional<ShortSumLanes> of(const npu_alu::AddSubParams& params, size_t elements);

  ptrdiff_t run(std::byte* out, const std::byte* first, const std::byte* second, ptrdiff_t n) const;
};

// The narrow Mul on u8 or i8 operands into their own kind with zero points within it and a
// multiplier m of at least 0, 32 elements a step in 16-bit lanes: the product of the offsets,
// |x - za| x |y - zb| <= 255 x 255 with their signs, is exact in 16 bits, and the output,
// zo + round(m x product) held within the kind (rounded in f32 with halves away from zero),
// is the short rescale of that magnitude with their sign (f32 multiplication and rounding
// are symmetric about 0). Both the rounded value and q do not decrease with the magnitude, so
// a check at every step of q up to where both sides of the output are held at the kind's
// ends finds whether they are equal; the lanes serve only where it does.
struct ShortProductLanes {
  bool signed_elements = false;
  int16_t a_zero_point = 0;  // of the operand bytes read unsigned
  int16_t b_zero_point = 0;
  ShortRescale rescale;

  // Nothing where the multiplier or zero points do not allow the form, where the check finds
  // a step that differs, or where `elements` are too few to pay for that check.
  template <class T>
  static std::optional<ShortProductLanes> of(const NarrowQuantizedMulElement<T, T>& narrow, size_t elements);

  ptrdiff_t run(std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) const;
};

// Lanes of any of the kinds above behind one type, so that the walks of an element function
// with lanes are compiled once for all of them (each kind's run is a call into this library's
// unit either way). It refers to the lanes, which outlive it.
class AnyLanes {
 public:
  template <class Lanes>
  explicit AnyLanes(const Lanes& lanes)
      : lanes_(&lanes), run_([](const void* of, std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) {
          return static_cast<const Lanes*>(of)->run(out, a, b, n);
        }) {}

  ptrdiff_t run(std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) const {
    return run_(lanes_, out, a, b, n);
  }
  // The results of all 65,536 operand pairs, the first operand's byte high in the index.
  void tabulate(std::byte* table) const;

 private:
  const void* lanes_;
  ptrdiff_t (*run_)(const void*, std::byte*, const std::byte*, const std::byte*, ptrdiff_t);
};

// An element function with lanes for its dense runs (zip's runs take `lanes` where they have
// it); the element function serves every other run and the rest of a dense one.
template <class Element>
struct Laned {
  // At the element functions' 0.4 ns or more an element, a walk pays for oneTBB's chunks from
  // this many elements on (at the 16-bit lanes' 0.1 ns, one thread and several are about even
  // there).
  static constexpr size_t kParallelFrom = size_t{1} << 16;

  Element element;
  AnyLanes lanes;

  template <class A, class B>
  auto operator()(A a, B b) const {
    return element(a, b);
  }
};
template <class Element>
Laned(Element, AnyLanes) -> Laned<Element>;

}  // namespace npu_executor_common::quantized_lanes
