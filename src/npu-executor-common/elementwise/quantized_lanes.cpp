#include "npu-executor-common/elementwise/internal/quantized_lanes.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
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

// The Mul's rescale of i32 products in f32 lanes: scaled by the multiplier, held within the
// bounds where `Held`, rounded halves away from zero and moved by the output zero point.
struct MulRescale {
  __m256i zo;
  __m256 multiplier;
  __m256 low;
  __m256 high;
  __m256 sign;
  __m256 below_half;

  // `Nearest`: no scaled value is a half-integer, and the conversion's rounding serves.
  template <bool Held, bool Nearest = false>
  VL_AVX2 __m256i of(__m256i product) const {
    __m256 scaled = _mm256_mul_ps(multiplier, _mm256_cvtepi32_ps(product));
    if constexpr (Held) scaled = _mm256_min_ps(_mm256_max_ps(scaled, low), high);
    if constexpr (Nearest) {
      return _mm256_add_epi32(_mm256_cvtps_epi32(scaled), zo);
    } else {
      const __m256 half = _mm256_or_ps(_mm256_and_ps(scaled, sign), below_half);
      return _mm256_add_epi32(_mm256_cvttps_epi32(_mm256_add_ps(scaled, half)), zo);
    }
  }
};

VL_AVX2 MulRescale mul_rescale_of(const MulLanes& p) {
  return {_mm256_set1_epi32(p.output_zero_point),
          _mm256_set1_ps(p.multiplier),
          _mm256_set1_ps(p.low),
          _mm256_set1_ps(p.high),
          _mm256_set1_ps(-0.0F),
          _mm256_set1_ps(std::nextafter(0.5F, 0.0F))};
}

VL_AVX2 ptrdiff_t mul_run(const MulLanes& p, std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) {
  const __m256i za = _mm256_set1_epi32(p.a_zero_point);
  const __m256i zb = _mm256_set1_epi32(p.b_zero_point);
  const MulRescale rescale = mul_rescale_of(p);
  const auto eight = [&](ptrdiff_t at) VL_AVX2 {
    const __m256i x = _mm256_sub_epi32(widened(a + at, p.signed_elements), za);
    const __m256i y = _mm256_sub_epi32(widened(b + at, p.signed_elements), zb);
    return rescale.of<true>(_mm256_mullo_epi32(x, y));
  };
  return p.signed_elements ? blocks<true, false>(out, n, eight) : blocks<false, false>(out, n, eight);
}

// Two vectors of 16-bit lanes: the results of the low bytes of each 128-bit half of 32
// elements, then those of the high bytes, as the unpacks give them.
struct Halves {
  __m256i first;
  __m256i last;
};

// The whole blocks of a run in 16-bit lanes: halves(x, y) gives the results of the 32 elements
// whose bytes are x and y (signed ones read as unsigned ones 128 larger, through their sign
// bits flipped); the packs narrow them with saturation and put the elements back in order.
template <bool Signed, class Bytes>
VL_AVX2 inline ptrdiff_t short_blocks(std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n,
                                      const Bytes& halves) {
  const __m256i sign_bits = _mm256_set1_epi8(static_cast<char>(0x80));
  ptrdiff_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    if constexpr (Signed) {
      x = _mm256_xor_si256(x, sign_bits);
      y = _mm256_xor_si256(y, sign_bits);
    }
    const Halves results = halves(x, y);
    const __m256i packed =
        Signed ? _mm256_packs_epi16(results.first, results.last) : _mm256_packus_epi16(results.first, results.last);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  return i;
}

// The Mul of offsets in 16 bits: those of 16 elements an operation, their 32-bit products from
// the low and high halves of the 16-bit ones, the rescale in eight f32 lanes as mul_run's, and
// the packs' saturation to 16 and then 8 bits (`Held`: after holding the scaled values within
// the bounds).
template <bool Signed, bool Held, bool Nearest>
VL_AVX2 ptrdiff_t short_mul_blocks(const MulLanes& p, std::byte* out, const std::byte* a, const std::byte* b,
                                   ptrdiff_t n) {
  // Signed bytes come 128 larger, and so do their zero points.
  const int32_t bias = Signed ? 128 : 0;
  const __m256i za = _mm256_set1_epi16(static_cast<int16_t>(p.a_zero_point + bias));
  const __m256i zb = _mm256_set1_epi16(static_cast<int16_t>(p.b_zero_point + bias));
  const MulRescale rescale = mul_rescale_of(p);
  const __m256i zero = _mm256_setzero_si256();
  const auto sixteen = [&](__m256i x, __m256i y) VL_AVX2 {
    const __m256i dx = _mm256_sub_epi16(x, za);
    const __m256i dy = _mm256_sub_epi16(y, zb);
    const __m256i low_half = _mm256_mullo_epi16(dx, dy);
    const __m256i high_half = _mm256_mulhi_epi16(dx, dy);
    return _mm256_packs_epi32(rescale.of<Held, Nearest>(_mm256_unpacklo_epi16(low_half, high_half)),
                              rescale.of<Held, Nearest>(_mm256_unpackhi_epi16(low_half, high_half)));
  };
  return short_blocks<Signed>(out, a, b, n, [&](__m256i x, __m256i y) VL_AVX2 {
    return Halves{sixteen(_mm256_unpacklo_epi8(x, zero), _mm256_unpacklo_epi8(y, zero)),
                  sixteen(_mm256_unpackhi_epi8(x, zero), _mm256_unpackhi_epi8(y, zero))};
  });
}

using MulBlocks = ptrdiff_t (*)(const MulLanes&, std::byte*, const std::byte*, const std::byte*, ptrdiff_t);

MulBlocks mul_blocks_of(const MulLanes& p) {
  if (!p.short_offsets) return &mul_run;
  const auto hold = [&]<bool Signed>() -> MulBlocks {
    if (p.held) return &short_mul_blocks<Signed, true, false>;
    if (!p.ties_reached) return &short_mul_blocks<Signed, false, true>;
    return &short_mul_blocks<Signed, false, false>;
  };
  return p.signed_elements ? hold.template operator()<true>() : hold.template operator()<false>();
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

// The 16-bit form's blocks: each element's two bytes side by side, their pair product sum t,
// the rescale of |t|, the sign and the zero point back, narrowed with saturation (the clamp).
template <bool Signed, bool OutputNegative>
VL_AVX2 ptrdiff_t short_add_sub_blocks(const AddSubLanes& lanes, std::byte* out, const std::byte* first,
                                       const std::byte* second, ptrdiff_t n) {
  const ShortAddSubLanes& p = *lanes.short_form;
  const auto factor_byte = [](int8_t factor) { return static_cast<uint16_t>(static_cast<uint8_t>(factor)); };
  const __m256i factors = _mm256_set1_epi16(static_cast<int16_t>(factor_byte(p.a) | factor_byte(p.b) << 8));
  const __m256i offset = _mm256_set1_epi16(p.offset);
  const __m256i added = _mm256_set1_epi16(static_cast<int16_t>(p.added));
  const __m256i scale = _mm256_set1_epi16(static_cast<int16_t>(p.scale));
  const __m256i zo = _mm256_set1_epi16(p.output_zero_point);
  const __m128i up = _mm_cvtsi32_si128(p.up);
  const __m128i down = _mm_cvtsi32_si128(p.down);
  const auto sixteen = [&](__m256i pairs) VL_AVX2 {
    const __m256i t = _mm256_sub_epi16(_mm256_maddubs_epi16(pairs, factors), offset);
    const __m256i u = _mm256_add_epi16(_mm256_sll_epi16(_mm256_abs_epi16(t), up), added);
    const __m256i q = _mm256_sign_epi16(_mm256_srl_epi16(_mm256_mulhi_epu16(u, scale), down), t);
    return OutputNegative ? _mm256_subs_epi16(zo, q) : _mm256_adds_epi16(zo, q);
  };
  return short_blocks<Signed>(out, first, second, n, [&](__m256i x, __m256i y) VL_AVX2 {
    return Halves{sixteen(_mm256_unpacklo_epi8(x, y)), sixteen(_mm256_unpackhi_epi8(x, y))};
  });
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
  if (p.short_form) {
    const auto sign = [&]<bool Signed>() -> AddSubBlocks {
      if (p.short_form->output_negative) return &short_add_sub_blocks<Signed, true>;
      return &short_add_sub_blocks<Signed, false>;
    };
    return p.signed_elements ? sign.template operator()<true>() : sign.template operator()<false>();
  }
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

// Lanes with a linear second term and the magnitude output rescale into an 8-bit output.
bool may_have_short_form(const AddSubLanes& p) {
  return !p.wide_output && p.second_magnitude && p.output_magnitude && p.second_magnitude->linear();
}

// The 16-bit form of such lanes, where one serves: the first form of the largest `down` whose
// scale fits in 16 bits, its scale and added constant rounded either way, that gives the
// 64-bit rescale's output for every t from the smallest to the largest the operands reach.
std::optional<ShortAddSubLanes> short_form_of(const AddSubLanes& p) {
  const SecondMagnitudeLanes& second = *p.second_magnitude;
  const MagnitudeRescaleLanes& output = *p.output_magnitude;
  constexpr int64_t kShortMax = std::numeric_limits<int16_t>::max();
  // The first term's factor is 2^(L - 1), the second's high.
  const int first_power = p.left_shift - 1;
  const int power = second.high == 0 ? first_power : std::min(first_power, std::countr_zero(second.high));
  const int64_t a = int64_t{1} << (first_power - power);
  const int64_t b_magnitude = int64_t{second.high} >> power;
  const int64_t b = second.negative ? -b_magnitude : b_magnitude;
  if (a + b_magnitude > 128) return std::nullopt;
  const int64_t bias = p.signed_elements ? 128 : 0;
  const int64_t offset = a * (int64_t{p.first_zero_point} + bias) + b * (int64_t{p.second_zero_point} + bias);
  const int64_t lowest = std::min<int64_t>(b, 0) * 255 - offset;
  const int64_t highest = (a + std::max<int64_t>(b, 0)) * 255 - offset;
  if (std::abs(offset) > kShortMax || lowest < -kShortMax || highest > kShortMax ||
      std::abs(int64_t{p.output_zero_point}) > kShortMax) {
    return std::nullopt;
  }
  const auto widest = static_cast<uint64_t>(std::max(-lowest, highest));
  int up = 0;
  while (up < 15 && (widest << (up + 1)) < (uint64_t{1} << 15)) ++up;
  // g x |M|, below 2^61; g x |t| is a sum of terms, below 2^31.
  const uint64_t factor = (uint64_t{1} << power) * output.magnitude;
  const auto exact = [&](uint64_t u) { return (u * factor + output.added) >> output.shift; };
  const int32_t out_min = p.signed_elements ? -128 : 0;
  const int32_t out_max = p.signed_elements ? 127 : 255;
  const auto output_of = [&](int64_t signed_rescaled) {
    const int64_t value =
        output.negative ? p.output_zero_point - signed_rescaled : p.output_zero_point + signed_rescaled;
    return std::clamp<int64_t>(value, out_min, out_max);
  };
  const auto serves = [&](uint64_t scale, uint64_t added, int down) {
    for (uint64_t u = 1; u <= widest; ++u) {
      const uint64_t rescaled = ((((u << up) + added) * scale) >> 16) >> down;
      if (rescaled > static_cast<uint64_t>(kShortMax)) return false;
      const auto e = static_cast<int64_t>(exact(u));
      const auto s = static_cast<int64_t>(rescaled);
      if (static_cast<int64_t>(u) <= highest && output_of(e) != output_of(s)) return false;
      if (-static_cast<int64_t>(u) >= lowest && output_of(-e) != output_of(-s)) return false;
    }
    return true;
  };
  for (int down = 15; down >= 0; --down) {
    const auto wide_scale =
        static_cast<uint64_t>((static_cast<unsigned __int128>(factor) << (16 + down)) >> (output.shift + up));
    if (wide_scale + 1 >= uint64_t{1} << 16) continue;
    const auto centre =
        static_cast<int64_t>(((static_cast<unsigned __int128>(output.added) << up) + factor / 2) / factor);
    for (const uint64_t scale : {wide_scale, wide_scale + 1}) {
      for (const int64_t added : {centre, centre - 1, centre + 1}) {
        if (added < 0 || added >= int64_t{1} << 15 || !serves(scale, static_cast<uint64_t>(added), down)) continue;
        return ShortAddSubLanes{p.signed_elements,
                                output.negative,
                                static_cast<int8_t>(a),
                                static_cast<int8_t>(b),
                                static_cast<int16_t>(offset),
                                static_cast<int16_t>(p.output_zero_point),
                                static_cast<uint16_t>(added),
                                static_cast<uint16_t>(scale),
                                up,
                                down};
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// What short_form_of found for each set of parameters so far, up to a number of sets that no
// model reaches (a further set's form is found again at each call).
std::optional<ShortAddSubLanes> kept_short_form(const AddSubLanes& p) {
  using Key = std::array<int64_t, 14>;
  constexpr size_t kKeptSets = 4096;
  static std::mutex mutex;
  static std::map<Key, std::optional<ShortAddSubLanes>> kept;
  const SecondMagnitudeLanes& second = *p.second_magnitude;
  const MagnitudeRescaleLanes& output = *p.output_magnitude;
  const Key key{p.signed_elements, p.first_zero_point, p.second_zero_point, p.output_zero_point,
                p.left_shift,      second.high,        second.low,          second.constant,
                second.shift,      second.negative,    output.magnitude,    static_cast<int64_t>(output.added),
                output.shift,      output.negative};
  const std::scoped_lock lock(mutex);
  if (const auto found = kept.find(key); found != kept.end()) return found->second;
  const std::optional<ShortAddSubLanes> form = short_form_of(p);
  if (kept.size() < kKeptSets) kept.emplace(key, form);
  return form;
}

// Whether multiplier x p, each rounded to f32, is a half-integer for some p from 1 to `widest`
// (the products are symmetric about 0, and from 2^23 on every f32 is an integer), for a
// multiplier and range checked before, else found and kept (up to a number of them that no
// model reaches).
bool reaches_halves(float multiplier, int64_t widest) {
  constexpr size_t kKeptChecks = 4096;
  static std::mutex mutex;
  static std::map<std::pair<uint32_t, int64_t>, bool> kept;
  const std::pair key{std::bit_cast<uint32_t>(multiplier), widest};
  const std::scoped_lock lock(mutex);
  if (const auto found = kept.find(key); found != kept.end()) return found->second;
  const float magnitude = std::abs(multiplier);
  bool reached = false;
  for (int64_t p = 1; p <= widest && !reached; ++p) {
    const float scaled = magnitude * static_cast<float>(p);
    if (scaled >= 8388608.0F) break;
    reached = scaled - std::floor(scaled) == 0.5F;
  }
  if (kept.size() < kKeptChecks) kept.emplace(key, reached);
  return reached;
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
  const int64_t widest_a = widest_offset<In>(narrow.a_zero_point);
  const int64_t widest_b = widest_offset<In>(narrow.b_zero_point);
  constexpr int64_t kShortMax = std::numeric_limits<int16_t>::max();
  // The zero points read as 16-bit numbers, signed ones moved by 128 as the bytes are.
  const int64_t bias = std::is_signed_v<In> ? 128 : 0;
  const bool short_offsets = widest_a <= kShortMax && widest_b <= kShortMax &&
                             std::abs(narrow.a_zero_point + bias) <= kShortMax &&
                             std::abs(narrow.b_zero_point + bias) <= kShortMax;
  // Below 2^21 the scaled values round exactly, with room for the product's rounding to f32,
  // and the zero point added stays far inside 32 bits.
  const bool held = std::abs(static_cast<double>(narrow.multiplier)) * static_cast<double>(widest_a * widest_b) >=
                    static_cast<double>(int64_t{1} << 21);
  return MulLanes{std::is_signed_v<In>,
                  narrow.a_zero_point,
                  narrow.b_zero_point,
                  narrow.output_zero_point,
                  narrow.multiplier,
                  static_cast<float>(narrow.low),
                  static_cast<float>(narrow.high),
                  short_offsets,
                  held,
                  true};
}

template std::optional<MulLanes> MulLanes::of(const NarrowQuantizedMulElement<uint8_t, uint8_t>&);
template std::optional<MulLanes> MulLanes::of(const NarrowQuantizedMulElement<int8_t, int8_t>&);

MulLanes MulLanes::with_ties_checked() const {
  // The products of 16-bit offsets of standard zero points stay below 2^17; wider ranges are
  // not checked.
  constexpr int64_t kCheckedProducts = int64_t{1} << 17;
  MulLanes lanes = *this;
  const int64_t widest = signed_elements ? widest_offset<int8_t>(a_zero_point) * widest_offset<int8_t>(b_zero_point)
                                         : widest_offset<uint8_t>(a_zero_point) * widest_offset<uint8_t>(b_zero_point);
  if (short_offsets && !held && widest <= kCheckedProducts) lanes.ties_reached = reaches_halves(multiplier, widest);
  return lanes;
}

ptrdiff_t MulLanes::run(std::byte* out, const std::byte* a, const std::byte* b, ptrdiff_t n) const {
  const MulBlocks blocks = mul_blocks_of(*this);
  return whole_run(out, a, b, n, 1, [&](std::byte* o, const std::byte* x, const std::byte* y, ptrdiff_t m) {
    return blocks(*this, o, x, y, m);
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
      second_magnitude_lanes<In>(params.second_zero_point, *second, params.left_shift),
      std::nullopt};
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

AddSubLanes AddSubLanes::with_short_form() const {
  AddSubLanes lanes = *this;
  if (may_have_short_form(*this)) lanes.short_form = kept_short_form(*this);
  return lanes;
}

void AddSubLanes::tabulate(std::byte* table) const {
  static const auto operands = [] {
    std::array<std::array<uint8_t, 65536>, 2> bytes;
    for (size_t i = 0; i < 65536; ++i) {
      bytes[0][i] = static_cast<uint8_t>(i >> 8);
      bytes[1][i] = static_cast<uint8_t>(i);
    }
    return bytes;
  }();
  run(table, reinterpret_cast<const std::byte*>(operands[0].data()),
      reinterpret_cast<const std::byte*>(operands[1].data()), 65536);
}

}  // namespace npu_executor_common::quantized_lanes
