#include "npu-executor-common/elementwise/internal/quantized_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "npu-executor-common/elementwise/internal/element_functions.h"
#include "vod-izodo/vector_isa.h"

namespace npu_executor_common::quantized_lanes {

namespace {

#define VL_AVX2 __attribute__((target("avx2")))

constexpr ptrdiff_t kBlock = 32;  // elements of one step: four vectors of eight lanes

bool have_avx2() { return vod_izodo::vector_isa() != vod_izodo::VectorIsa::Base; }

// Eight elements widened to i32 lanes.
VL_AVX2 inline __m256i widened(const std::byte* at, bool signed_elements) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
  return signed_elements ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
}

// Four vectors of i32 lanes saturated to 8 bits, in element order, from their pairs packed to
// 16 bits. Every lane already lies in the output's range where the 8-bit form is taken, except
// the fixed-point sums, whose clamp this is.
VL_AVX2 inline void store_narrowed(std::byte* out, __m256i low, __m256i high, bool signed_elements) {
  const __m256i packed = signed_elements ? _mm256_packs_epi16(low, high) : _mm256_packus_epi16(low, high);
  // The packs work within each 128-bit half: the 32-bit groups come out as 0 2 4 6 1 3 5 7.
  const __m256i ordered = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), ordered);
}

// The whole blocks of a run: eight(at) gives the i32 results of the eight elements from `at`
// on, stored as they are into a wide output, else narrowed.
template <bool Signed, bool Wide, class Eight>
VL_AVX2 inline ptrdiff_t blocks(std::byte* out, ptrdiff_t n, const Eight& eight) {
  ptrdiff_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    if constexpr (Wide) {
      for (int k = 0; k < 4; ++k) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * (i + 8 * k)), eight(i + 8 * k));
      }
    } else {
      store_narrowed(out + i, _mm256_packs_epi32(eight(i), eight(i + 8)),
                     _mm256_packs_epi32(eight(i + 16), eight(i + 24)), Signed);
    }
  }
  return i;
}

VL_AVX2 ptrdiff_t mul_run(const MulLanes& p, std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) {
  const __m256i za = _mm256_set1_epi32(p.a_zero_point);
  const __m256i zb = _mm256_set1_epi32(p.b_zero_point);
  const __m256i zo = _mm256_set1_epi32(p.output_zero_point);
  const __m256 multiplier = _mm256_set1_ps(p.multiplier);
  const __m256 low = _mm256_set1_ps(p.low);
  const __m256 high = _mm256_set1_ps(p.high);
  const __m256 sign = _mm256_set1_ps(-0.0F);
  const __m256 below_half = _mm256_set1_ps(std::nextafter(0.5F, 0.0F));
  const auto eight = [&](ptrdiff_t at) VL_AVX2 {
    const __m256i x = _mm256_sub_epi32(widened(a + at, p.signed_elements), za);
    const __m256i y = _mm256_sub_epi32(widened(b + at, p.signed_elements), zb);
    const __m256 scaled = _mm256_mul_ps(multiplier, _mm256_cvtepi32_ps(_mm256_mullo_epi32(x, y)));
    const __m256 held = _mm256_min_ps(_mm256_max_ps(scaled, low), high);
    const __m256 half = _mm256_or_ps(_mm256_and_ps(held, sign), below_half);
    return _mm256_add_epi32(_mm256_cvttps_epi32(_mm256_add_ps(held, half)), zo);
  };
  return p.signed_elements ? blocks<true, false>(out, n, eight) : blocks<false, false>(out, n, eight);
}

// A rescale's constants: the product p = x x multiplier rounds to
//   floor((p + 2^30 + c x 2^31) / 2^(31 + right)),  c = 2^(right - 1) - [p < -2^30] (0 for right 0),
// the doubling high multiply's floor((p + 2^30) / 2^31) and the rounding right shift's halves
// away from zero in one. The floor is taken on p + 2^62 as an unsigned 64-bit number, whose
// shift is exact, and the 2^(31 - right) that this adds to the quotient is taken off its low 32
// bits, which hold the i32 result.
struct Rescale {
  __m256i multiplier;
  __m256i added;         // 2^62 + 2^30 + 2^(right - 1) x 2^31
  __m256i negative_add;  // -2^31 where right > 0
  __m256i negative_below;
  __m256i quotient_bias;  // 2^(31 - right), wrapping
  __m128i shift;          // 31 + right, for the even lanes
  __m128i odd_shift;      // 31 + right - 32, for the odd lanes, whose result lands in the high half
  bool no_right = false;
};

VL_AVX2 Rescale rescale_of(const RescaleLanes& r) {
  const int64_t half_step = r.right >= 1 ? int64_t{1} << (r.right - 1 + 31) : 0;
  return {_mm256_set1_epi64x(r.multiplier),
          _mm256_set1_epi64x((int64_t{1} << 62) + (int64_t{1} << 30) + half_step),
          _mm256_set1_epi64x(r.right >= 1 ? -(int64_t{1} << 31) : 0),
          _mm256_set1_epi64x(-(int64_t{1} << 30)),
          _mm256_set1_epi32(static_cast<int32_t>(uint32_t{1} << (31 - r.right))),
          _mm_cvtsi32_si128(31 + r.right),
          _mm_cvtsi32_si128(r.right >= 1 ? r.right - 1 : 0),
          r.right == 0};
}

// The product plus the rescale's constant for its sign, in each 64-bit lane.
VL_AVX2 inline __m256i biased(__m256i product, const Rescale& r) {
  const __m256i negative = _mm256_cmpgt_epi64(r.negative_below, product);
  return _mm256_add_epi64(_mm256_add_epi64(product, r.added), _mm256_and_si256(negative, r.negative_add));
}

template <bool NoRight>
VL_AVX2 inline __m256i rescaled(__m256i x, const Rescale& r) {
  const __m256i even = biased(_mm256_mul_epi32(x, r.multiplier), r);
  const __m256i odd = biased(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), r.multiplier), r);
  const __m256i even_quotient = _mm256_srl_epi64(even, r.shift);
  const __m256i odd_quotient = NoRight ? _mm256_slli_epi64(odd, 1) : _mm256_srl_epi64(odd, r.odd_shift);
  return _mm256_sub_epi32(_mm256_blend_epi32(even_quotient, odd_quotient, 0xAA), r.quotient_bias);
}

VL_AVX2 inline __m256i rescaled_either(__m256i x, const Rescale& r) {
  return r.no_right ? rescaled<true>(x, r) : rescaled<false>(x, r);
}

struct MagnitudeRescale {
  __m256i magnitude;
  __m256i added;
  __m256i sign_flip;  // the sign bit where M < 0
  __m128i shift;
  __m128i odd_shift;  // shift - 32
};

VL_AVX2 MagnitudeRescale magnitude_rescale_of(const MagnitudeRescaleLanes& r) {
  return {_mm256_set1_epi64x(r.magnitude), _mm256_set1_epi64x(static_cast<int64_t>(r.added)),
          _mm256_set1_epi32(r.negative ? std::numeric_limits<int32_t>::min() : 0), _mm_cvtsi32_si128(r.shift),
          _mm_cvtsi32_si128(r.shift - 32)};
}

// The rescaled sums s: the unsigned floor of |s| x |M| plus the constant, given the sign of
// s x M (a zero s gives a zero floor, whatever sign it is given).
VL_AVX2 inline __m256i magnitude_rescaled(__m256i s, const MagnitudeRescale& r) {
  const __m256i u = _mm256_abs_epi32(s);
  const __m256i even = _mm256_add_epi64(_mm256_mul_epu32(u, r.magnitude), r.added);
  const __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(u, 32), r.magnitude), r.added);
  const __m256i quotient =
      _mm256_blend_epi32(_mm256_srl_epi64(even, r.shift), _mm256_srl_epi64(odd, r.odd_shift), 0xAA);
  return _mm256_sign_epi32(quotient, _mm256_xor_si256(s, r.sign_flip));
}

struct SecondTerm {
  __m256i high;
  __m256i low;
  __m256i multiplier_sign;
  __m256i constant;
  __m256i negative_add;
  __m128i shift;
};

VL_AVX2 SecondTerm second_term_of(const SecondTermLanes& t) {
  return {_mm256_set1_epi32(t.high),     _mm256_set1_epi32(t.low),          _mm256_set1_epi32(t.multiplier_sign),
          _mm256_set1_epi32(t.constant), _mm256_set1_epi32(t.negative_add), _mm_cvtsi32_si128(t.shift)};
}

// The second term of the offsets d.
VL_AVX2 inline __m256i second_term(__m256i d, const SecondTerm& t) {
  const __m256i negative = _mm256_cmpgt_epi32(_mm256_setzero_si256(), _mm256_sign_epi32(d, t.multiplier_sign));
  const __m256i inner = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(d, t.low), t.constant),
                                         _mm256_and_si256(negative, t.negative_add));
  return _mm256_add_epi32(_mm256_mullo_epi32(d, t.high), _mm256_sra_epi32(inner, t.shift));
}

// The output rescale's forms: the 64-bit one with a right shift or without, and the magnitude one.
enum class OutputForm { Biased, BiasedNoRight, Magnitude };

template <bool Signed, bool Wide, bool Split, OutputForm Form>
VL_AVX2 ptrdiff_t add_sub_blocks(const AddSubLanes& p, std::byte* out, const std::byte* first, const std::byte* second,
                                 ptrdiff_t n) {
  const Rescale second_rescale = rescale_of(p.second_rescale);
  const SecondTerm split_second = second_term_of(p.second_term.value_or(SecondTermLanes{}));
  const Rescale output_rescale = rescale_of(p.output_rescale);
  const MagnitudeRescale output_magnitude = magnitude_rescale_of(p.output_magnitude.value_or(MagnitudeRescaleLanes{}));
  const __m256i z1 = _mm256_set1_epi32(p.first_zero_point);
  const __m256i z2 = _mm256_set1_epi32(p.second_zero_point);
  const __m256i zo = _mm256_set1_epi32(p.output_zero_point);
  const __m128i first_shift = _mm_cvtsi32_si128(p.left_shift - 1);
  const __m128i second_shift = _mm_cvtsi32_si128(p.left_shift);
  constexpr bool kNoRight = Form == OutputForm::BiasedNoRight;
  // The results of the eight elements from `at` on, before they are narrowed.
  const auto eight = [&](ptrdiff_t at) VL_AVX2 {
    const __m256i x = _mm256_sub_epi32(widened(first + at, Signed), z1);
    const __m256i y = _mm256_sub_epi32(widened(second + at, Signed), z2);
    __m256i term;
    if constexpr (Split) {
      term = second_term(y, split_second);
    } else {
      term = rescaled_either(_mm256_sll_epi32(y, second_shift), second_rescale);
    }
    const __m256i sum = _mm256_add_epi32(_mm256_sll_epi32(x, first_shift), term);
    if constexpr (Form == OutputForm::Magnitude) {
      return _mm256_add_epi32(magnitude_rescaled(sum, output_magnitude), zo);
    } else {
      return _mm256_add_epi32(rescaled<kNoRight>(sum, output_rescale), zo);
    }
  };
  return blocks<Signed, Wide>(out, n, eight);
}

// Both rescales in their magnitude forms, the multipliers' signs fixed: the second term
// sign(d) x (|d| x high + floor((|d| x low + constant) / 2^shift)) is added, or taken off where
// the second multiplier is negative; the output's rescaled sum is added to the zero point, or
// taken off it where the output multiplier is negative. A linear second term is d x high.
template <bool Signed, bool Wide, bool SecondNegative, bool OutputNegative, bool Linear>
VL_AVX2 ptrdiff_t magnitude_add_sub_blocks(const AddSubLanes& p, std::byte* out, const std::byte* first,
                                           const std::byte* second, ptrdiff_t n) {
  const SecondMagnitudeLanes& t = *p.second_magnitude;
  const __m256i high = _mm256_set1_epi32(static_cast<int32_t>(t.high));
  const __m256i low = _mm256_set1_epi32(static_cast<int32_t>(t.low));
  const __m256i constant = _mm256_set1_epi32(static_cast<int32_t>(t.constant));
  const __m256i second_shift = _mm256_set1_epi32(t.shift);
  const MagnitudeRescale output = magnitude_rescale_of(*p.output_magnitude);
  const __m256i output_shift = _mm256_set1_epi64x(p.output_magnitude->shift);
  const __m256i odd_output_shift = _mm256_set1_epi64x(p.output_magnitude->shift - 32);
  const __m256i z1 = _mm256_set1_epi32(p.first_zero_point);
  const __m256i z2 = _mm256_set1_epi32(p.second_zero_point);
  const __m256i zo = _mm256_set1_epi32(p.output_zero_point);
  const __m256i first_shift = _mm256_set1_epi32(p.left_shift - 1);
  const auto eight = [&](ptrdiff_t at) VL_AVX2 {
    const __m256i x = _mm256_sub_epi32(widened(first + at, Signed), z1);
    const __m256i d = _mm256_sub_epi32(widened(second + at, Signed), z2);
    __m256i term;
    if constexpr (Linear) {
      term = _mm256_mullo_epi32(d, high);
    } else {
      const __m256i u = _mm256_abs_epi32(d);
      const __m256i inner = _mm256_srlv_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, low), constant), second_shift);
      term = _mm256_sign_epi32(_mm256_add_epi32(_mm256_mullo_epi32(u, high), inner), d);
    }
    const __m256i shifted = _mm256_sllv_epi32(x, first_shift);
    const __m256i sum = SecondNegative ? _mm256_sub_epi32(shifted, term) : _mm256_add_epi32(shifted, term);
    const __m256i v = _mm256_abs_epi32(sum);
    const __m256i even = _mm256_add_epi64(_mm256_mul_epu32(v, output.magnitude), output.added);
    const __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), output.magnitude), output.added);
    const __m256i quotient = _mm256_sign_epi32(
        _mm256_blend_epi32(_mm256_srlv_epi64(even, output_shift), _mm256_srlv_epi64(odd, odd_output_shift), 0xAA), sum);
    return OutputNegative ? _mm256_sub_epi32(zo, quotient) : _mm256_add_epi32(zo, quotient);
  };
  return blocks<Signed, Wide>(out, n, eight);
}

// The short rescale's forms: a 16-bit multiplier, a 32-bit one, and a 32-bit one with middle
// bits of B (a second carry).
enum class ShortForm { Narrow, Wide, WideAdded };

ShortForm short_form(const ShortRescale& r) {
  if (!r.wide_multiplier) return ShortForm::Narrow;
  return (r.added >> 16 & 0xFFFF) != 0 ? ShortForm::WideAdded : ShortForm::Wide;
}

// The short rescale's constants. With A of 16 bits, q is the floor of (floor(u x 2^p x A /
// 2^16) + B / 2^16) / 2^shift; with A of 32, that of the high product and the high bits of B
// plus the carries out of the middle ones, the low product's 16 bits below them too small to
// carry.
struct ShortRescaleConstants {
  __m256i multiplier;      // A, or its high 16 bits
  __m256i multiplier_low;  // A's low 16 bits
  __m256i added;           // B / 2^16, or B / 2^32 plus one for each carry's mask of -1 where none
  __m256i added_middle;    // B / 2^16 modulo 2^16
  __m256i zero_point;
  __m256i cap;
  __m128i pre_shift;
  __m128i shift;
};

VL_AVX2 inline __m256i low_half_word(uint64_t value) { return _mm256_set1_epi16(static_cast<int16_t>(value & 0xFFFF)); }

VL_AVX2 ShortRescaleConstants short_rescale_of(const ShortRescale& r) {
  return {low_half_word(r.wide_multiplier ? r.multiplier >> 16 : r.multiplier),
          low_half_word(r.multiplier),
          low_half_word(short_form(r) == ShortForm::Narrow ? r.added >> 16
                        : short_form(r) == ShortForm::Wide ? (r.added >> 32) + 1
                                                           : (r.added >> 32) + 2),
          low_half_word(r.added >> 16),
          _mm256_set1_epi16(r.output_zero_point),
          low_half_word(r.cap),
          _mm_cvtsi32_si128(r.pre_shift),
          _mm_cvtsi32_si128(r.shift)};
}

// zo + sgn(sign) x q(u) for 16 magnitudes u.
template <ShortForm Form>
VL_AVX2 inline __m256i short_rescaled(__m256i magnitude, __m256i sign, const ShortRescaleConstants& c) {
  const __m256i u = _mm256_sll_epi16(_mm256_min_epu16(magnitude, c.cap), c.pre_shift);
  __m256i high;
  if constexpr (Form == ShortForm::Narrow) {
    high = _mm256_add_epi16(_mm256_mulhi_epu16(u, c.multiplier), c.added);
  } else {
    const __m256i low = _mm256_mullo_epi16(u, c.multiplier);
    const __m256i middle = _mm256_add_epi16(low, _mm256_mulhi_epu16(u, c.multiplier_low));
    __m256i no_carries = _mm256_cmpeq_epi16(_mm256_max_epu16(middle, low), middle);
    if constexpr (Form == ShortForm::WideAdded) {
      const __m256i with_added = _mm256_add_epi16(middle, c.added_middle);
      no_carries = _mm256_add_epi16(no_carries, _mm256_cmpeq_epi16(_mm256_max_epu16(with_added, middle), with_added));
    }
    high = _mm256_add_epi16(_mm256_add_epi16(_mm256_mulhi_epu16(u, c.multiplier), c.added), no_carries);
  }
  return _mm256_adds_epi16(_mm256_sign_epi16(_mm256_srl_epi16(high, c.shift), sign), c.zero_point);
}

// The outputs of 16 sums s'.
template <ShortForm Form>
VL_AVX2 inline __m256i short_sum(__m256i s, const ShortRescaleConstants& c) {
  return short_rescaled<Form>(_mm256_abs_epi16(s), s, c);
}

// Pairs of operand bytes (the first one low) to their sums s'.
struct ShortTerms {
  __m256i coefficients;
  __m256i offset;
};

VL_AVX2 inline __m256i short_terms(__m256i pairs, const ShortTerms& t) {
  return _mm256_add_epi16(_mm256_maddubs_epi16(pairs, t.coefficients), t.offset);
}

// Operand bytes read unsigned: the i8 ones offset by 128.
template <bool Signed>
VL_AVX2 inline __m256i unsigned_bytes(const std::byte* at) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  return Signed ? _mm256_xor_si256(bytes, _mm256_set1_epi8(std::numeric_limits<int8_t>::min())) : bytes;
}

// The 16-bit lanes' steps: the results of the low and the high 16-bit halves of each 128-bit
// half of 32 elements, `sixteen(unpack)` given the unpacking of the byte pairs they take,
// packed again within the halves, which keeps them in order.
template <bool Signed, class Sixteen>
VL_AVX2 inline ptrdiff_t short_blocks(std::byte* out, ptrdiff_t n, const Sixteen& sixteen) {
  ptrdiff_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const __m256i low = sixteen(i, std::false_type{});
    const __m256i high = sixteen(i, std::true_type{});
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        Signed ? _mm256_packs_epi16(low, high) : _mm256_packus_epi16(low, high));
  }
  return i;
}

VL_AVX2 inline __m256i unpacked(__m256i a, __m256i b, std::false_type) { return _mm256_unpacklo_epi8(a, b); }
VL_AVX2 inline __m256i unpacked(__m256i a, __m256i b, std::true_type) { return _mm256_unpackhi_epi8(a, b); }

template <bool Signed, ShortForm Form>
VL_AVX2 ptrdiff_t short_sum_blocks(const ShortSumLanes& p, std::byte* out, const std::byte* first,
                                   const std::byte* second, ptrdiff_t n) {
  const ShortRescaleConstants rescale = short_rescale_of(p.rescale);
  const ShortTerms terms{_mm256_set1_epi16(static_cast<int16_t>(static_cast<uint8_t>(p.first_coefficient) |
                                                                static_cast<uint8_t>(p.second_coefficient) << 8)),
                         _mm256_set1_epi16(p.offset)};
  return short_blocks<Signed>(out, n, [&](ptrdiff_t at, auto half) VL_AVX2 {
    const __m256i pairs = unpacked(unsigned_bytes<Signed>(first + at), unsigned_bytes<Signed>(second + at), half);
    return short_sum<Form>(short_terms(pairs, terms), rescale);
  });
}

template <bool Signed, ShortForm Form>
VL_AVX2 ptrdiff_t short_product_blocks(const ShortProductLanes& p, std::byte* out, const std::byte* a,
                                       const std::byte* b, ptrdiff_t n) {
  const ShortRescaleConstants rescale = short_rescale_of(p.rescale);
  const __m256i a_zero_point = _mm256_set1_epi16(p.a_zero_point);
  const __m256i b_zero_point = _mm256_set1_epi16(p.b_zero_point);
  const __m256i zero = _mm256_setzero_si256();
  return short_blocks<Signed>(out, n, [&](ptrdiff_t at, auto half) VL_AVX2 {
    const __m256i x = _mm256_sub_epi16(unpacked(unsigned_bytes<Signed>(a + at), zero, half), a_zero_point);
    const __m256i y = _mm256_sub_epi16(unpacked(unsigned_bytes<Signed>(b + at), zero, half), b_zero_point);
    const __m256i magnitude = _mm256_mullo_epi16(_mm256_abs_epi16(x), _mm256_abs_epi16(y));
    return short_rescaled<Form>(magnitude, _mm256_sign_epi16(x, y), rescale);
  });
}

// Whether the lanes give the exact rescale's value, plus the output zero point and held within
// the kind, for every s' from `low` to `high`, the terms' sum being s' x `scale`.
template <bool Signed, ShortForm Form>
VL_AVX2 bool short_sums_exact(const ShortRescale& r, const RescaleLanes& output, int32_t scale, int32_t low,
                              int32_t high) {
  const ShortRescaleConstants rescale = short_rescale_of(r);
  const Rescale exact = rescale_of(output);
  const __m256i scale_lanes = _mm256_set1_epi32(scale);
  const __m256i zero_point = _mm256_set1_epi32(r.output_zero_point);
  const __m256i kind_low = _mm256_set1_epi16(Signed ? -128 : 0);
  const __m256i kind_high = _mm256_set1_epi16(Signed ? 127 : 255);
  const __m256i steps = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i last = _mm256_set1_epi16(static_cast<int16_t>(high));
  const auto held = [&](__m256i v) VL_AVX2 { return _mm256_min_epi16(_mm256_max_epi16(v, kind_low), kind_high); };
  const auto exact_eight = [&](__m128i s) VL_AVX2 {
    const __m256i terms = _mm256_mullo_epi32(_mm256_cvtepi16_epi32(s), scale_lanes);
    return _mm256_add_epi32(rescaled_either(terms, exact), zero_point);
  };
  __m256i differ = _mm256_setzero_si256();
  for (int32_t first = low; first <= high; first += 16) {
    const __m256i s = _mm256_min_epi16(_mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(first)), steps), last);
    const __m256i packed =
        _mm256_packs_epi32(exact_eight(_mm256_castsi256_si128(s)), exact_eight(_mm256_extracti128_si256(s, 1)));
    const __m256i expected = _mm256_permute4x64_epi64(packed, 0xD8);
    differ = _mm256_or_si256(differ, _mm256_xor_si256(held(short_sum<Form>(s, rescale)), held(expected)));
  }
  return _mm256_testz_si256(differ, differ) != 0;
}

using AddSubBlocks = ptrdiff_t (*)(const AddSubLanes&, std::byte*, const std::byte*, const std::byte*, ptrdiff_t);

template <bool Signed, bool Wide>
AddSubBlocks add_sub_blocks_for(const AddSubLanes& p) {
  if (p.second_magnitude && p.output_magnitude) {
    const SecondMagnitudeLanes& t = *p.second_magnitude;
    const auto forms = [&]<bool SecondNegative, bool OutputNegative>() -> AddSubBlocks {
      if (t.linear()) return &magnitude_add_sub_blocks<Signed, Wide, SecondNegative, OutputNegative, true>;
      return &magnitude_add_sub_blocks<Signed, Wide, SecondNegative, OutputNegative, false>;
    };
    const auto signs = [&]<bool SecondNegative>() -> AddSubBlocks {
      if (p.output_magnitude->negative) return forms.template operator()<SecondNegative, true>();
      return forms.template operator()<SecondNegative, false>();
    };
    return t.negative ? signs.template operator()<true>() : signs.template operator()<false>();
  }
  const auto pick = [&]<bool Split>() -> AddSubBlocks {
    if (p.output_magnitude) return &add_sub_blocks<Signed, Wide, Split, OutputForm::Magnitude>;
    if (p.output_rescale.right == 0) return &add_sub_blocks<Signed, Wide, Split, OutputForm::BiasedNoRight>;
    return &add_sub_blocks<Signed, Wide, Split, OutputForm::Biased>;
  };
  return p.second_term ? pick.template operator()<true>() : pick.template operator()<false>();
}

AddSubBlocks add_sub_blocks_of(const AddSubLanes& p) {
  if (p.wide_output) return add_sub_blocks_for<true, true>(p);
  return p.signed_elements ? add_sub_blocks_for<true, false>(p) : add_sub_blocks_for<false, false>(p);
}

// A rescale the lanes take: a right shift of at most 31 (a larger one stops in the element
// function) by a multiplier other than the i32 minimum (whose doubling high multiply by itself
// saturates).
std::optional<RescaleLanes> rescale_lanes(int32_t multiplier, int8_t shift) {
  if (shift > 0 || shift < -31 || multiplier == std::numeric_limits<int32_t>::min()) return std::nullopt;
  return RescaleLanes{multiplier, -shift};
}

// Fewer last elements than this are left to the element function: a padded block costs more.
constexpr ptrdiff_t kPaddedFrom = 8;

// The blocks of a run, then its last elements through one more block over copies padded with
// zeros (every element depends on its own operands alone), unless they are few.
template <class Blocks>
ptrdiff_t whole_run(std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n, size_t output_size,
                    const Blocks& blocks) {
  const ptrdiff_t done = blocks(out, a, b, n);
  if (n - done < kPaddedFrom) return done;
  const auto rest = static_cast<size_t>(n - done);
  std::byte a_rest[kBlock] = {};
  std::byte b_rest[kBlock] = {};
  std::byte out_rest[kBlock * sizeof(int32_t)];
  std::memcpy(a_rest, a + done, rest);
  std::memcpy(b_rest, b + done, rest);
  blocks(out_rest, a_rest, b_rest, kBlock);
  std::memcpy(out + done * static_cast<ptrdiff_t>(output_size), out_rest, rest * output_size);
  return n;
}

// The largest offset of an In value from a zero point.
template <class In>
int64_t widest_offset(int32_t zero_point) {
  return std::max(std::llabs(int64_t{std::numeric_limits<In>::min()} - zero_point),
                  std::llabs(int64_t{std::numeric_limits<In>::max()} - zero_point));
}

// The split form of the second term where every offset of an In value from the zero point
// keeps it within 32 bits.
template <class In>
std::optional<SecondTermLanes> second_term_lanes(int32_t zero_point, int32_t multiplier, int32_t right,
                                                 int32_t left_shift) {
  constexpr int64_t kLimit = int64_t{1} << 31;
  const int64_t widest = widest_offset<In>(zero_point);
  const int32_t shift = 31 + right - left_shift;
  const bool normalised = multiplier == 0 || std::llabs(int64_t{multiplier}) >= int64_t{1} << 30;
  if (!normalised || left_shift > 30 || shift < 0 || shift > 31 || widest << left_shift >= kLimit) return std::nullopt;
  const int64_t high = int64_t{multiplier} >> shift;
  const int64_t low = int64_t{multiplier} - (high << shift);
  const int64_t constant =
      (int64_t{1} << (30 - left_shift)) + (right >= 1 ? int64_t{1} << (right - 1 + 31 - left_shift) : 0);
  const int64_t negative_add = right >= 1 ? -(int64_t{1} << (31 - left_shift)) : 0;
  // The inner sum and the term itself stay inside 32 bits.
  const int64_t inner = widest * low + constant - negative_add;
  if (inner >= kLimit || widest * std::llabs(high) + (inner >> shift) + 1 >= kLimit) return std::nullopt;
  return SecondTermLanes{
      static_cast<int32_t>(high),     static_cast<int32_t>(low),          multiplier > 0 ? 1 : multiplier < 0 ? -1 : 0,
      static_cast<int32_t>(constant), static_cast<int32_t>(negative_add), shift};
}

// The inverse of an odd number modulo 2^64 (Newton's steps double the bits that are right,
// from the 3 of m itself).
uint64_t odd_inverse(uint64_t m) {
  uint64_t x = m;
  for (int k = 0; k < 5; ++k) x *= 2 - m * x;
  return x;
}

// The smallest u >= 1 for which u x m + c is a multiple of 2^k (k from 1 to 63), if there is
// one: with m = 2^v x odd, where c is a multiple of 2^v, u x odd = -c / 2^v modulo 2^(k - v).
std::optional<uint64_t> smallest_multiple(uint64_t m, uint64_t c, int k) {
  const uint64_t mask = (uint64_t{1} << k) - 1;
  const int v = std::countr_zero(m);
  if (m == 0 || v >= k) return (c & mask) == 0 ? std::optional<uint64_t>{1} : std::nullopt;
  if ((c & ((uint64_t{1} << v) - 1)) != 0) return std::nullopt;
  const uint64_t modulus_mask = (uint64_t{1} << (k - v)) - 1;
  const uint64_t residue = (0 - (c >> v)) * odd_inverse(m >> v) & modulus_mask;
  return residue == 0 ? modulus_mask + 1 : residue;
}

// The magnitude form of the second term's rescale (as the output's, on p = (d x 2^L) x M with
// the left shift L), where d x 2^L does not wrap: its floor by 2^(31 + right) is that of
// |d| x |M| + floor((added - [p < 0]) / 2^L) by 2^shift, shift = 31 + right - L from 1 to 31,
// and the - [p < 0] is left out where no |d| up to the widest offset makes that sum without it
// a multiple of 2^shift; |M| split at the shift makes it 32-bit arithmetic where its parts stay
// below 2^31.
template <class In>
std::optional<SecondMagnitudeLanes> second_magnitude_lanes(int32_t zero_point, const RescaleLanes& second,
                                                           int32_t left_shift) {
  constexpr int64_t kLimit = int64_t{1} << 31;
  const int64_t widest = widest_offset<In>(zero_point);
  const int32_t shift = 31 + second.right - left_shift;
  if (shift < 1 || shift > 31 || widest << left_shift >= kLimit) return std::nullopt;
  const uint64_t added = (uint64_t{1} << 30) + (second.right >= 1 ? uint64_t{1} << (second.right + 30) : 0);
  const uint64_t constant = added >> left_shift;
  const auto magnitude = static_cast<uint64_t>(std::llabs(int64_t{second.multiplier}));
  if (((added - 1) >> left_shift) != constant) {
    const auto hit = smallest_multiple(magnitude, constant, shift);
    if (hit && *hit <= static_cast<uint64_t>(widest)) return std::nullopt;
  }
  const uint64_t high = magnitude >> shift;
  const uint64_t low = magnitude & ((uint64_t{1} << shift) - 1);
  const auto reach = static_cast<uint64_t>(widest);
  const uint64_t inner = reach * low + constant;
  if (inner >= static_cast<uint64_t>(kLimit) || reach * high + (inner >> shift) >= static_cast<uint64_t>(kLimit)) {
    return std::nullopt;
  }
  return SecondMagnitudeLanes{static_cast<uint32_t>(high), static_cast<uint32_t>(low), static_cast<uint32_t>(constant),
                              shift, second.multiplier < 0};
}

// The magnitude form of the output rescale where the sums of In's terms never wrap (their
// largest magnitude below 2^31) and no magnitude u from 1 to the largest makes
// u x |M| + added a multiple of 2^shift.
template <class In>
std::optional<MagnitudeRescaleLanes> output_magnitude_lanes(const npu_alu::AddSubParams& params,
                                                            const RescaleLanes& output) {
  constexpr int64_t kLimit = int64_t{1} << 31;
  const int64_t first = widest_offset<In>(params.first_zero_point) << (params.left_shift - 1);
  // The second term is monotonic in the operand where its shifted offset does not wrap.
  if (output.right < 1 || first >= kLimit ||
      widest_offset<In>(params.second_zero_point) << params.left_shift >= kLimit) {
    return std::nullopt;
  }
  const auto second_at = [&](In value) { return std::llabs(elements::requantized_second_term(value, params)); };
  const int64_t largest =
      first + std::max(second_at(std::numeric_limits<In>::min()), second_at(std::numeric_limits<In>::max()));
  if (largest >= kLimit) return std::nullopt;
  const auto magnitude = static_cast<uint64_t>(std::llabs(int64_t{output.multiplier}));
  const int32_t shift = 31 + output.right;
  const uint64_t added = (uint64_t{1} << 30) + (uint64_t{1} << (output.right + 30));
  const auto hit = smallest_multiple(magnitude, added, shift);
  if (hit && *hit <= static_cast<uint64_t>(largest)) return std::nullopt;
  return MagnitudeRescaleLanes{static_cast<uint32_t>(magnitude), added, shift, output.multiplier < 0};
}

// The operands of the pair tables: all pairs of bytes, the first one's high in the index.
const std::array<std::array<uint8_t, 65536>, 2>& all_pairs() {
  static const auto operands = [] {
    std::array<std::array<uint8_t, 65536>, 2> bytes;
    for (size_t i = 0; i < 65536; ++i) {
      bytes[0][i] = static_cast<uint8_t>(i >> 8);
      bytes[1][i] = static_cast<uint8_t>(i);
    }
    return bytes;
  }();
  return operands;
}

// The check of the short sums costs about 0.6 ns for each value of s' it covers, about what
// the lanes save on two elements: with the check of a second multiplier, they pay from four
// elements a value. The check of the short products costs about 8 ns a step of q, what the
// lanes save on about 64 elements.
constexpr size_t kShortSumsPayFrom = 4;
constexpr size_t kShortProductsPayFrom = 64;

// ceil(m x 2^e) for m of at most 31 bits, if it lies below 2^width.
std::optional<uint64_t> scaled_up(uint64_t m, int e, int width) {
  if (e >= 0) return e + static_cast<int>(std::bit_width(m)) <= width ? std::optional<uint64_t>{m << e} : std::nullopt;
  const uint64_t value = e <= -32 ? uint64_t{m != 0} : (m + (uint64_t{1} << -e) - 1) >> -e;
  return static_cast<int>(std::bit_width(value)) <= width ? std::optional<uint64_t>{value} : std::nullopt;
}

// The short rescale with a multiplier of `width` bits (16 or 32) by mantissa x 2^exponent (a
// mantissa of at most 31 bits) with the rounding constant 1/2 + 2^(-extra_bits) (1/2 where
// extra_bits is 0), its magnitudes held at `widest`, with the largest shift that holds the
// multiplier and keeps the sum below the shift within 16 bits:
// A = ceil(mantissa x 2^(exponent + K - p)) and B the rounding constant x 2^K rounded down to
// a multiple of 2^16.
std::optional<ShortRescale> short_rescale(int width, uint64_t mantissa, int exponent, int extra_bits, uint64_t widest,
                                          int16_t output_zero_point) {
  int pre_shift = 0;
  while (pre_shift < 15 && widest << (pre_shift + 1) <= 0xFFFF) ++pre_shift;
  const uint64_t reach = widest << pre_shift;
  const bool wide = width == 32;
  for (int shift = 15; shift >= 1; --shift) {
    const int k = width + shift;
    const auto multiplier = scaled_up(mantissa, exponent + k - pre_shift, width);
    if (!multiplier) continue;
    const uint64_t rounding = extra_bits >= 1 && k >= extra_bits ? uint64_t{1} << (k - extra_bits) : 0;
    const uint64_t added = ((uint64_t{1} << (k - 1)) + rounding) & ~uint64_t{0xFFFF};
    const uint64_t high_sum =
        wide ? (reach * (*multiplier >> 16) >> 16) + (added >> 32) + 2 : (reach * *multiplier >> 16) + (added >> 16);
    if (high_sum > 0xFFFF) continue;
    return ShortRescale{
        wide, output_zero_point, static_cast<uint16_t>(widest), pre_shift, shift, static_cast<uint32_t>(*multiplier),
        added};
  }
  return std::nullopt;
}

// The largest magnitude the short rescale needs: `widest`, or where a magnitude at which the
// output is at the kind's ends on both sides lies below it (about `steps` outputs from the
// zero point at `rate` outputs a magnitude), that one. The checks find whether it is.
uint64_t short_cap(uint64_t widest, int64_t steps, double rate) {
  const double past = std::ceil((static_cast<double>(steps) + 1.0) / rate) + 1.0;
  return rate > 0.0 && past < static_cast<double>(widest) ? static_cast<uint64_t>(past) : widest;
}

// The outputs from the zero point to the farther end of a kind, past which both sides of the
// output are held at the ends.
int64_t steps_to_ends(int32_t output_zero_point, int32_t low, int32_t high) {
  return std::max(int64_t{high} - output_zero_point, int64_t{output_zero_point} - low);
}

// A function of the short lanes by kind and form: Of<Signed, Form>::function.
template <template <bool, ShortForm> class Of>
auto short_function(bool signed_elements, const ShortRescale& r) {
  const auto of_form = [&]<bool Signed>() {
    switch (short_form(r)) {
      case ShortForm::Narrow: return Of<Signed, ShortForm::Narrow>::function;
      case ShortForm::Wide: return Of<Signed, ShortForm::Wide>::function;
      default: return Of<Signed, ShortForm::WideAdded>::function;
    }
  };
  return signed_elements ? of_form.template operator()<true>() : of_form.template operator()<false>();
}

template <bool Signed, ShortForm Form>
struct ShortSumsExact {
  static constexpr auto function = &short_sums_exact<Signed, Form>;
};
template <bool Signed, ShortForm Form>
struct ShortSumBlocks {
  static constexpr auto function = &short_sum_blocks<Signed, Form>;
};
template <bool Signed, ShortForm Form>
struct ShortProductBlocks {
  static constexpr auto function = &short_product_blocks<Signed, Form>;
};

// The magnitudes u_w at which q of a short rescale steps to w = 1, 2, ...:
// u_w = ceil((w x 2^K - B) / (2^p x A)), each from the one before with
// 2^K = quotient x 2^p x A + remainder and the excess u_w x 2^p x A - (w x 2^K - B).
class ShortSteps {
 public:
  explicit ShortSteps(const ShortRescale& r)
      : step_(uint64_t{r.multiplier} << r.pre_shift), unit_(uint64_t{1} << ((r.wide_multiplier ? 32 : 16) + r.shift)) {
    if (step_ == 0) return;
    quotient_ = unit_ / step_;
    remainder_ = unit_ % step_;
    u_ = (unit_ - r.added + step_ - 1) / step_;
    excess_ = u_ * step_ - (unit_ - r.added);
  }

  // The magnitude of the current step; past every magnitude where q does not step.
  uint64_t at() const { return step_ == 0 ? std::numeric_limits<uint64_t>::max() : u_; }

  void next() {
    u_ += quotient_;
    if (remainder_ > excess_) {
      ++u_;
      excess_ += step_ - remainder_;
    } else {
      excess_ -= remainder_;
    }
  }

 private:
  uint64_t step_;
  uint64_t unit_;
  uint64_t quotient_ = 0;
  uint64_t remainder_ = 0;
  uint64_t u_ = 0;
  uint64_t excess_ = 0;
};

// Whether q(u) of the short rescale equals the rounded product of u and the multiplier for
// every magnitude u up to `widest` at which either is below `steps`. Both do not decrease with
// u, so they are equal there where they step at the same magnitudes: the rounded product must
// be at least w at u_w and below it at u_w - 1, for each w up to `steps` (or, where u_w lies
// past `widest`, below w there, unless the magnitudes are held at `widest`: then q must reach
// `steps` by there).
bool short_products_exact(const ShortRescale& r, float multiplier, uint64_t widest, bool held, int32_t steps) {
  const auto rounded = [&](uint64_t u) { return round_half_away_saturating(multiplier * static_cast<float>(u)); };
  ShortSteps at(r);
  for (int32_t w = 1; w <= steps; ++w, at.next()) {
    const uint64_t u = at.at();
    if (u > widest) return !held && rounded(widest) < w;
    if (rounded(u) < w || rounded(u - 1) >= w) return false;
  }
  return true;
}

// Whether two short rescales step at the same magnitudes up to `widest` and `steps`.
bool same_short_steps(const ShortRescale& a, const ShortRescale& b, uint64_t widest, int32_t steps) {
  ShortSteps at_a(a);
  ShortSteps at_b(b);
  for (int32_t w = 1; w <= steps; ++w, at_a.next(), at_b.next()) {
    if (at_a.at() > widest && at_b.at() > widest) return true;
    if (at_a.at() != at_b.at()) return false;
  }
  return true;
}

}  // namespace

template <class In, class Out>
std::optional<MulLanes> MulLanes::of(const NarrowQuantizedMulElement<In, Out>& narrow) {
  static_assert(sizeof(In) == 1 && std::is_same_v<In, Out>);
  constexpr int32_t kExactBound = int32_t{1} << 22;
  const auto exact = [](int32_t bound) { return bound >= -kExactBound && bound <= kExactBound; };
  if (!have_avx2() || !std::isfinite(narrow.multiplier) || !exact(narrow.low) || !exact(narrow.high)) {
    return std::nullopt;
  }
  return MulLanes{std::is_signed_v<In>,           narrow.a_zero_point, narrow.b_zero_point,
                  narrow.output_zero_point,       narrow.multiplier,   static_cast<float>(narrow.low),
                  static_cast<float>(narrow.high)};
}

template std::optional<MulLanes> MulLanes::of(const NarrowQuantizedMulElement<uint8_t, uint8_t>&);
template std::optional<MulLanes> MulLanes::of(const NarrowQuantizedMulElement<int8_t, int8_t>&);

ptrdiff_t MulLanes::run(std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) const {
  return whole_run(out, a, b, n, 1, [&](std::byte* o, const std::byte* x, const std::byte* y, ptrdiff_t m) {
    return mul_run(*this, o, x, y, m);
  });
}

template <class In, class Out>
std::optional<AddSubLanes> AddSubLanes::of(const npu_alu::AddSubParams& params) {
  static_assert(sizeof(In) == 1 && (std::is_same_v<In, Out> || std::is_same_v<Out, int32_t>));
  const auto second = rescale_lanes(params.second_multiplier, params.second_shift);
  const auto output = rescale_lanes(params.output_multiplier, params.output_shift);
  if (!have_avx2() || !second || !output || params.left_shift < 1 || params.left_shift > 31) return std::nullopt;
  return AddSubLanes{
      std::is_signed_v<In>,
      std::is_same_v<Out, int32_t>,
      params.first_zero_point,
      params.second_zero_point,
      params.output_zero_point,
      params.left_shift,
      *second,
      *output,
      second_term_lanes<In>(params.second_zero_point, second->multiplier, second->right, params.left_shift),
      output_magnitude_lanes<In>(params, *output),
      second_magnitude_lanes<In>(params.second_zero_point, *second, params.left_shift)};
}

template std::optional<AddSubLanes> AddSubLanes::of<uint8_t, uint8_t>(const npu_alu::AddSubParams&);
template std::optional<AddSubLanes> AddSubLanes::of<int8_t, int8_t>(const npu_alu::AddSubParams&);
template std::optional<AddSubLanes> AddSubLanes::of<int8_t, int32_t>(const npu_alu::AddSubParams&);

ptrdiff_t AddSubLanes::run(std::byte* out, const std::byte* first, const std::byte* second, ptrdiff_t n) const {
  const AddSubBlocks blocks = add_sub_blocks_of(*this);
  return whole_run(
      out, first, second, n, wide_output ? sizeof(int32_t) : 1,
      [&](std::byte* o, const std::byte* x, const std::byte* y, ptrdiff_t m) { return blocks(*this, o, x, y, m); });
}

void AnyLanes::tabulate(std::byte* table) const {
  const auto& operands = all_pairs();
  run(table, reinterpret_cast<const std::byte*>(operands[0].data()),
      reinterpret_cast<const std::byte*>(operands[1].data()), 65536);
}

template <class In>
std::optional<ShortSumLanes> ShortSumLanes::of(const npu_alu::AddSubParams& params, size_t elements) {
  static_assert(sizeof(In) == 1);
  constexpr int32_t kLow = std::numeric_limits<In>::min();
  constexpr int32_t kHigh = std::numeric_limits<In>::max();
  // Every range of s' holds 256 values at least.
  if (elements < kShortSumsPayFrom * 256) return std::nullopt;
  const auto output = rescale_lanes(params.output_multiplier, params.output_shift);
  const auto in_kind = [](int32_t zero_point) { return zero_point >= kLow && zero_point <= kHigh; };
  if (!have_avx2() || !output || params.second_shift > 0 || params.second_shift < -31 || params.left_shift < 1 ||
      params.left_shift > 23 || !in_kind(params.first_zero_point) || !in_kind(params.second_zero_point) ||
      params.output_zero_point < std::numeric_limits<int16_t>::min() ||
      params.output_zero_point > std::numeric_limits<int16_t>::max()) {
    return std::nullopt;
  }
  // The second term's factor c, and the power of two g = 2^g_bits and coefficients of the sum.
  const int divisor_bits = 31 - params.left_shift - params.second_shift;
  const int64_t second_multiplier = params.second_multiplier;
  if (second_multiplier % (int64_t{1} << divisor_bits) != 0) return std::nullopt;
  const int64_t factor = second_multiplier / (int64_t{1} << divisor_bits);
  const int first_bits = params.left_shift - 1;
  const int g_bits =
      factor == 0 ? first_bits : std::min(first_bits, std::countr_zero(static_cast<uint64_t>(std::llabs(factor))));
  const int64_t sign = params.output_multiplier < 0 ? -1 : 1;
  const int64_t a1 = sign * (int64_t{1} << (first_bits - g_bits));
  const int64_t a2 = sign * (factor / (int64_t{1} << g_bits));
  if (std::llabs(a1) > 64 || std::llabs(a2) > 64) return std::nullopt;
  // s' of the operand bytes read unsigned, and its range.
  const int64_t unsigned_from = std::is_signed_v<In> ? 128 : 0;
  const int64_t z1 = params.first_zero_point + unsigned_from;
  const int64_t z2 = params.second_zero_point + unsigned_from;
  const auto reach = [](int64_t a, int64_t z, bool high) { return high == (a > 0) ? a * (255 - z) : -a * z; };
  const int64_t low = reach(a1, z1, false) + reach(a2, z2, false);
  const int64_t high = reach(a1, z1, true) + reach(a2, z2, true);
  if (elements < kShortSumsPayFrom * static_cast<size_t>(high - low + 1)) return std::nullopt;
  // The rescale of g x s' by |M| x 2^(-31 - right), its rounding constant 1/2 + 2^(-1 - right)
  // (1/2 without a right shift).
  const int right = output->right;
  const auto magnitude = static_cast<uint64_t>(std::llabs(int64_t{output->multiplier}));
  const uint64_t widest =
      short_cap(static_cast<uint64_t>(std::max(-low, high)), steps_to_ends(params.output_zero_point, kLow, kHigh),
                std::ldexp(static_cast<double>(magnitude), g_bits - 31 - right));
  const auto exact = [&](const ShortRescale& r) {
    return short_function<ShortSumsExact>(std::is_signed_v<In>, r)(
        r, *output, static_cast<int32_t>(sign * (int64_t{1} << g_bits)), static_cast<int32_t>(low),
        static_cast<int32_t>(high));
  };
  std::optional<ShortRescale> rescale;
  for (const int width : {16, 32}) {
    rescale = short_rescale(width, magnitude, g_bits - 31 - right, right >= 1 ? 1 + right : 0, widest,
                            static_cast<int16_t>(params.output_zero_point));
    if (rescale && exact(*rescale)) break;
    rescale.reset();
  }
  if (!rescale) return std::nullopt;
  return ShortSumLanes{std::is_signed_v<In>, static_cast<int8_t>(a1), static_cast<int8_t>(a2),
                       static_cast<int16_t>(-a1 * z1 - a2 * z2), *rescale};
}

template std::optional<ShortSumLanes> ShortSumLanes::of<uint8_t>(const npu_alu::AddSubParams&, size_t);
template std::optional<ShortSumLanes> ShortSumLanes::of<int8_t>(const npu_alu::AddSubParams&, size_t);

ptrdiff_t ShortSumLanes::run(std::byte* out, const std::byte* first, const std::byte* second, ptrdiff_t n) const {
  const auto blocks = short_function<ShortSumBlocks>(signed_elements, rescale);
  return whole_run(out, first, second, n, 1, [&](std::byte* o, const std::byte* x, const std::byte* y, ptrdiff_t m) {
    return blocks(*this, o, x, y, m);
  });
}

template <class T>
std::optional<ShortProductLanes> ShortProductLanes::of(const NarrowQuantizedMulElement<T, T>& narrow, size_t elements) {
  static_assert(sizeof(T) == 1);
  constexpr int32_t kLow = std::numeric_limits<T>::min();
  constexpr int32_t kHigh = std::numeric_limits<T>::max();
  // The output takes 128 steps at least to the farther end of the kind.
  if (elements < kShortProductsPayFrom * 128) return std::nullopt;
  const auto in_kind = [](int32_t zero_point) { return zero_point >= kLow && zero_point <= kHigh; };
  const float multiplier = narrow.multiplier;
  const int64_t steps = steps_to_ends(narrow.output_zero_point, kLow, kHigh);
  if (!have_avx2() || !(multiplier >= 0.0F) || !std::isfinite(multiplier) || !in_kind(narrow.a_zero_point) ||
      !in_kind(narrow.b_zero_point) || steps > 1024 || elements < kShortProductsPayFrom * static_cast<size_t>(steps)) {
    return std::nullopt;
  }
  const auto widest_offset = [](int32_t zero_point) {
    return static_cast<uint64_t>(std::max(zero_point - kLow, kHigh - zero_point));
  };
  int exponent = 0;
  const float fraction = std::frexp(multiplier, &exponent);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 24));
  const uint64_t largest = widest_offset(narrow.a_zero_point) * widest_offset(narrow.b_zero_point);
  const uint64_t widest = short_cap(largest, steps, multiplier);
  // The 32-bit multiplier checked first: where it serves, the 16-bit one does where it steps
  // at the same magnitudes.
  const auto with = [&](int width) {
    return short_rescale(width, mantissa, exponent - 24, 0, widest, static_cast<int16_t>(narrow.output_zero_point));
  };
  const auto exact = [&](const ShortRescale& r) {
    return short_products_exact(r, multiplier, widest, widest < largest, static_cast<int32_t>(steps));
  };
  const auto narrow_rescale = with(16);
  auto rescale = with(32);
  if (rescale && exact(*rescale)) {
    if (narrow_rescale && same_short_steps(*narrow_rescale, *rescale, widest, static_cast<int32_t>(steps))) {
      rescale = narrow_rescale;
    }
  } else {
    rescale = narrow_rescale && exact(*narrow_rescale) ? narrow_rescale : std::nullopt;
  }
  if (!rescale) return std::nullopt;
  const int32_t unsigned_from = std::is_signed_v<T> ? 128 : 0;
  return ShortProductLanes{std::is_signed_v<T>, static_cast<int16_t>(narrow.a_zero_point + unsigned_from),
                           static_cast<int16_t>(narrow.b_zero_point + unsigned_from), *rescale};
}

template std::optional<ShortProductLanes> ShortProductLanes::of(const NarrowQuantizedMulElement<uint8_t, uint8_t>&,
                                                                size_t);
template std::optional<ShortProductLanes> ShortProductLanes::of(const NarrowQuantizedMulElement<int8_t, int8_t>&,
                                                                size_t);

ptrdiff_t ShortProductLanes::run(std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) const {
  const auto blocks = short_function<ShortProductBlocks>(signed_elements, rescale);
  return whole_run(out, a, b, n, 1, [&](std::byte* o, const std::byte* x, const std::byte* y, ptrdiff_t m) {
    return blocks(*this, o, x, y, m);
  });
}

}  // namespace npu_executor_common::quantized_lanes
