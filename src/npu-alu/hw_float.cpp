#include "npu-alu/hw_float.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace npu_alu {

namespace {

constexpr uint32_t kSignBit = 0x80000000;
constexpr uint32_t kPositiveInfinity = 0x7F800000;
constexpr uint32_t kQuietNan = 0x7FC00000;
constexpr uint32_t kOne = 0x3F800000;
constexpr uint32_t kSmallestNormal = 0x00800000;
constexpr uint32_t kFractionMask = 0x007FFFFF;

uint32_t biased_exponent(uint32_t bits) { return (bits >> 23) & 0xFF; }
bool is_nan(uint32_t bits) { return (bits & 0x7FFFFFFF) > kPositiveInfinity; }

// Powers of two in units of 2^-28, each the nearest integer to its exact value; built once
// in extended precision, whose error is far below the rounding's half unit.
struct ExpTables {
  std::array<uint32_t, 512> hi;
  std::array<uint32_t, 256> mid;
  std::array<uint32_t, 512> lo;
};

const ExpTables& exp_tables() {
  static const ExpTables tables = [] {
    ExpTables t{};
    const auto entry = [](long double power, bool minus_one) {
      const long double value = (std::exp2l(power) - (minus_one ? 1.0L : 0.0L)) * 0x1p28L;
      return static_cast<uint32_t>(std::llroundl(value));
    };
    for (uint32_t i = 0; i < t.hi.size(); ++i) t.hi[i] = entry(i / 512.0L, false);
    for (uint32_t b = 0; b < t.mid.size(); ++b) t.mid[b] = entry(b / 0x1p17L, true);
    for (uint32_t j = 0; j < t.lo.size(); ++j) t.lo[j] = entry(j / 0x1p26L, true);
    return t;
  }();
  return tables;
}

// 2^(F / 2^26) for 0 <= F < 2^26 in units of 2^-25 (a value in [1, 2)).
uint64_t exp2_fraction(uint32_t fraction) {
  const ExpTables& t = exp_tables();
  const uint64_t a = t.mid[(fraction >> 9) & 0xFF];
  const uint64_t c = t.lo[fraction & 0x1FF];
  const uint64_t h = t.hi[(fraction >> 17) & 0x1FF];
  const uint64_t d = 2 * a + (uint64_t{1} << 29) + 2 * c;
  const uint64_t r = d + (((c >> 7) * (a >> 15)) >> 5);
  return ((r * h + (uint64_t{1} << 31)) >> 32) & ((uint64_t{1} << 26) - 1);
}

// The high 32 bits of a x b + add, a and b taken lane by lane as 32-bit unsigned values.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i high_halves(__m256i a, __m256i b, __m256i add) {
  const __m256i even = _mm256_add_epi64(_mm256_mul_epu32(a, b), add);
  const __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), _mm256_srli_epi64(b, 32)), add);
  return _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i words(uint32_t value) {
  return _mm256_set1_epi32(static_cast<int32_t>(value));
}

// alu_exp_f32 in 32-bit lanes, for words with exponent fields 1-254, in two steps over a block
// of words: the first reduces each x to an integer part and a fraction, the second finds the
// fraction's power of two and assembles the result. Each step's work on eight words depends on
// those words alone, and a step over the block holds few constants, which stay in registers:
// one chain of both steps per eight words keeps the processor waiting on its own latency and
// reloads its constants. The scalar steps' 64-bit values reduce to 32 bits: with
// s x log2(e) = 2^32 H + L, the product (33 bits) is 2H + (L >> 31); shifted right by r >= 1 it
// is H >> (r - 1), shifted left by k <= 7 its integer part is H >> (30 - k) and its fraction
// field its low 32 bits shifted, so that the integer part is H >> (157 - e) and the field
// H >> (131 - e) up to e = 131, the low bits shifted left by e - 132 above (shifts of 32 or
// more give 0). In the powers of two only r x h needs 64 bits.
constexpr size_t kExpBlock = 128;

// The integer parts, negated as the scalar steps negate them, and the fractions of eight words;
// returns a bit per word whose exponent field is 0 or 255, whose result is left to the scalar
// steps. An integer part that overflows becomes 1000 (before the negation), which gives the
// result of an overflow: infinity for a positive x, 0 for a negative one.
[[gnu::target("avx2"), gnu::always_inline]] inline uint32_t exp_reduce(const float* x, int32_t* integer_parts,
                                                                       uint32_t* fractions) {
  const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x));
  const __m256i negative = _mm256_srai_epi32(bits, 31);
  const __m256i exponent = _mm256_and_si256(_mm256_srli_epi32(bits, 23), words(0xFF));
  const __m256i significand =
      _mm256_slli_epi32(_mm256_or_si256(_mm256_and_si256(bits, words(kFractionMask)), words(1U << 23)), 8);
  const __m256i log2e = words(0xB8AA3B29U);
  const __m256i even = _mm256_mul_epu32(significand, log2e);
  const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(significand, 32), log2e);
  // H, and 2H + (L >> 31) (the product's bits from 31 on).
  const __m256i high = _mm256_blend_epi32(_mm256_srli_epi64(even, 32), odd, 0xAA);
  const __m256i product_low = _mm256_blend_epi32(_mm256_srli_epi64(even, 31), _mm256_slli_epi64(odd, 1), 0xAA);
  const __m256i beyond = _mm256_cmpgt_epi32(exponent, words(134));
  const __m256i from_high = _mm256_srlv_epi32(high, _mm256_sub_epi32(words(131), exponent));
  const __m256i from_low = _mm256_sllv_epi32(product_low, _mm256_sub_epi32(exponent, words(132)));
  __m256i fraction = _mm256_blendv_epi8(from_high, from_low, _mm256_cmpgt_epi32(exponent, words(131)));
  fraction = _mm256_andnot_si256(beyond, _mm256_and_si256(fraction, words(((1U << 26) - 1) & ~1U)));
  __m256i integer_part = _mm256_andnot_si256(beyond, _mm256_srlv_epi32(high, _mm256_sub_epi32(words(157), exponent)));
  const __m256i overflow = _mm256_or_si256(beyond, _mm256_cmpgt_epi32(integer_part, words(255)));
  integer_part = _mm256_blendv_epi8(integer_part, words(1000), overflow);
  const __m256i borrow = _mm256_andnot_si256(_mm256_cmpeq_epi32(fraction, _mm256_setzero_si256()), negative);
  // A negative x: -integer_part - 1 and 2^26 - fraction where a fraction is left, else -integer_part.
  integer_part = _mm256_blendv_epi8(
      integer_part, _mm256_add_epi32(_mm256_sub_epi32(_mm256_setzero_si256(), integer_part), borrow), negative);
  fraction = _mm256_blendv_epi8(fraction, _mm256_sub_epi32(words(1U << 26), fraction), borrow);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(integer_parts), integer_part);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(fractions), fraction);
  const __m256i special =
      _mm256_or_si256(_mm256_cmpeq_epi32(exponent, _mm256_setzero_si256()), _mm256_cmpeq_epi32(exponent, words(0xFF)));
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(special)));
}

// The results of eight words from their integer parts and fractions. A positive x's integer
// part is at least 0 and a negative one's at most 0, so that the biased exponent alone tells
// an infinite result (above 254, only for a positive x) and a zero (below 1, only for a negative
// x) apart.
[[gnu::target("avx2"), gnu::always_inline]] inline void exp_assemble(const int32_t* integer_parts,
                                                                     const uint32_t* fractions, float* out,
                                                                     const ExpTables& t) {
  const __m256i integer_part = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(integer_parts));
  const __m256i fraction = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fractions));
  // The mid and lo entries from their indices b and j by products, each equal to the table's:
  // mid[b] = (b x (5814540 + ((b x (3937 + (b >> 7))) >> 8)) + 2048) >> 12 and
  // lo[j] = (181705 j + 32768) >> 16 (products of 16-bit factors in one multiply-add).
  const __m256i b = _mm256_and_si256(_mm256_srli_epi32(fraction, 9), words(0xFF));
  const __m256i q = _mm256_add_epi32(words(3937), _mm256_srli_epi32(b, 7));
  const __m256i p = _mm256_add_epi32(words(5814540), _mm256_srli_epi32(_mm256_madd_epi16(b, q), 8));
  const __m256i a = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(b, p), words(2048)), 12);
  const __m256i j = _mm256_and_si256(fraction, words(0x1FF));
  const __m256i c = _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(j, words(181705)), words(32768)), 16);
  const auto* hi = reinterpret_cast<const int*>(t.hi.data());
  const __m256i h = _mm256_i32gather_epi32(hi, _mm256_and_si256(_mm256_srli_epi32(fraction, 17), words(0x1FF)), 4);
  const __m256i d =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(a, 1), words(1U << 29)), _mm256_slli_epi32(c, 1));
  const __m256i r =
      _mm256_add_epi32(d, _mm256_srli_epi32(_mm256_madd_epi16(_mm256_srli_epi32(c, 7), _mm256_srli_epi32(a, 15)), 5));
  const __m256i power =
      _mm256_and_si256(high_halves(r, h, _mm256_set1_epi64x(int64_t{1} << 31)), words((1U << 26) - 1));
  // The 24 kept bits rounded half up: bit 24 set where the rounding carries into the exponent.
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(power, words(2)), 2);
  const __m256i biased = _mm256_add_epi32(_mm256_add_epi32(integer_part, words(127)), _mm256_srli_epi32(rounded, 24));
  const __m256i normal =
      _mm256_or_si256(_mm256_slli_epi32(biased, 23), _mm256_and_si256(rounded, words(kFractionMask)));
  const __m256i infinite = _mm256_cmpgt_epi32(biased, words(254));
  const __m256i zero = _mm256_cmpgt_epi32(words(1), biased);
  const __m256i result = _mm256_andnot_si256(zero, _mm256_blendv_epi8(normal, words(kPositiveInfinity), infinite));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), result);
}

// The words of x up to the last whole eight, block by block; returns their count. Zeros,
// subnormals, infinities and NaNs take the scalar steps.
[[gnu::target("avx2")]] size_t exp_eights(std::span<const float> x, std::span<float> out) {
  const ExpTables& tables = exp_tables();
  int32_t integer_parts[kExpBlock];
  uint32_t fractions[kExpBlock];
  uint8_t specials[kExpBlock / 8];
  const size_t whole = x.size() / 8 * 8;
  for (size_t first = 0; first < whole; first += kExpBlock) {
    const size_t count = std::min(kExpBlock, whole - first);
    for (size_t k = 0; k < count; k += 8) {
      specials[k / 8] = static_cast<uint8_t>(exp_reduce(x.data() + first + k, integer_parts + k, fractions + k));
    }
    for (size_t k = 0; k < count; k += 8)
      exp_assemble(integer_parts + k, fractions + k, out.data() + first + k, tables);
    for (size_t k = 0; k < count; k += 8) {
      for (uint32_t special = specials[k / 8]; special != 0; special &= special - 1) {
        const size_t lane = first + k + static_cast<size_t>(std::countr_zero(special));
        out[lane] = exp_f32_hw(x[lane]);
      }
    }
  }
  return whole;
}

bool avx2_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

}  // namespace

void exp_f32_hw_array(std::span<const float> x, std::span<float> out) {
  size_t i = avx2_supported() ? exp_eights(x, out) : 0;
  for (; i < x.size(); ++i) out[i] = exp_f32_hw(x[i]);
}

uint32_t alu_exp_f32(uint32_t x) {
  const bool negative = (x & kSignBit) != 0;
  const uint32_t exponent = biased_exponent(x);
  if (exponent == 0xFF) {
    if (is_nan(x)) return x | 0x00400000;
    return negative ? 0 : kPositiveInfinity;
  }
  if (exponent == 0) return kOne;

  // |x| x log2(e) with 31 fraction bits; 0xB8AA3B29 is log2(e) in units of 2^-31.
  const uint64_t significand = (uint64_t{x & kFractionMask} + (uint64_t{1} << 23)) << 8;
  const uint64_t product = (significand * 0xB8AA3B29ULL) >> 31;
  bool overflow = exponent > 134;
  uint64_t scaled = 0;
  if (exponent < 127) {
    const uint32_t shift = 127 - exponent;
    scaled = shift >= 64 ? 0 : product >> shift;
  } else if (!overflow) {
    scaled = product << (exponent - 127);
  }
  int64_t integer_part = static_cast<int64_t>(scaled >> 31);
  uint32_t fraction = static_cast<uint32_t>((scaled >> 5) & ((uint64_t{1} << 26) - 1)) & ~uint32_t{1};
  overflow = overflow || integer_part >= 256;
  if (negative) {
    if (fraction != 0) {
      integer_part = -integer_part - 1;
      fraction = (uint32_t{1} << 26) - fraction;
    } else {
      integer_part = -integer_part;
    }
  }

  const uint64_t power = exp2_fraction(fraction);
  const uint32_t round_bit = static_cast<uint32_t>(power >> 1) & 1;
  const uint32_t kept = static_cast<uint32_t>(power >> 2);
  const uint32_t field = (kept + round_bit) & kFractionMask;
  const int64_t carry = (kept & kFractionMask) == kFractionMask && round_bit != 0 ? 1 : 0;
  const int64_t biased = integer_part + 127 + carry;
  if (!negative && (overflow || biased >= 255)) return kPositiveInfinity;
  if (negative && (overflow || biased <= 0)) return 0;
  return static_cast<uint32_t>(biased << 23) | field;
}

uint32_t alu_div_f32(uint32_t a, uint32_t b) {
  if (is_nan(a) || is_nan(b)) return kQuietNan;
  const uint32_t sign = (a ^ b) & kSignBit;
  const uint32_t exponent_a = biased_exponent(a);
  const uint32_t exponent_b = biased_exponent(b);
  const bool zero_a = exponent_a == 0;  // subnormals count as zeros
  const bool zero_b = exponent_b == 0;
  const bool infinite_a = exponent_a == 0xFF;
  const bool infinite_b = exponent_b == 0xFF;
  if ((zero_a && zero_b) || (infinite_a && infinite_b)) return kQuietNan;
  if (infinite_a || zero_b) return sign | kPositiveInfinity;
  if (zero_a || infinite_b) return sign;

  uint64_t dividend = (a & kFractionMask) | (uint32_t{1} << 23);
  const uint64_t divisor = (b & kFractionMask) | (uint32_t{1} << 23);
  int32_t exponent = static_cast<int32_t>(exponent_a) - static_cast<int32_t>(exponent_b) + 127;
  if (dividend < divisor) {
    dividend <<= 1;
    --exponent;
  }
  // dividend / divisor lies in [1, 2); the quotient is the value times 2^(exponent - 127).
  if (exponent < 1) {
    // Below 2^-126: only a quotient of at least (2 - 2^-23) x 2^-127 reaches 2^-126.
    const bool reaches_normal = exponent == 0 && (dividend << 23) >= ((uint64_t{1} << 24) - 1) * divisor;
    return reaches_normal ? sign | kSmallestNormal : sign;
  }
  const uint64_t numerator = dividend << 24;
  const uint64_t quotient = numerator / divisor;  // 25 bits: the significand and the guard bit
  const bool sticky = numerator % divisor != 0;
  uint64_t significand = quotient >> 1;
  if ((quotient & 1) != 0 && (sticky || (significand & 1) != 0)) ++significand;
  if (significand == (uint64_t{1} << 24)) {
    significand >>= 1;
    ++exponent;
  }
  if (exponent >= 0xFF) return sign | kPositiveInfinity;
  return sign | static_cast<uint32_t>(exponent) << 23 | (static_cast<uint32_t>(significand) & kFractionMask);
}

uint32_t accumulator_to_f32(int64_t v, int32_t e1, int32_t e2) {
  const uint32_t sign = v < 0 ? kSignBit : 0;
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (magnitude == 0) return sign;
  const int leading_zeros = std::countl_zero(magnitude);
  // The leading one goes to bit 36; magnitudes of 2^37 or more (outside the accumulator's
  // range) keep what they shift out as sticky bits.
  uint64_t lost = 0;
  if (leading_zeros >= 27) {
    magnitude <<= leading_zeros - 27;
  } else {
    const int shift = 27 - leading_zeros;
    lost = magnitude & ((uint64_t{1} << shift) - 1);
    magnitude >>= shift;
  }
  uint64_t significand = magnitude >> 13;
  const bool guard = (magnitude >> 12 & 1) != 0;
  const bool round = (magnitude >> 11 & 1) != 0;
  const bool sticky = (magnitude & 0x7FF) != 0 || lost != 0;
  if (guard && (round || sticky || (significand & 1) != 0)) ++significand;
  int64_t exponent = int64_t{e1} - e2 - leading_zeros + 162;
  if (significand == (uint64_t{1} << 24)) {
    significand >>= 1;
    ++exponent;
  }
  if (exponent <= 0) return sign;
  if (exponent >= 0xFF) return sign | kPositiveInfinity;
  return sign | static_cast<uint32_t>(exponent) << 23 | (static_cast<uint32_t>(significand) & kFractionMask);
}

namespace hw_float_detail {
uint32_t exp_table_hi(uint32_t i) { return exp_tables().hi.at(i); }
uint32_t exp_table_mid(uint32_t b) { return exp_tables().mid.at(b); }
uint32_t exp_table_lo(uint32_t j) { return exp_tables().lo.at(j); }
}  // namespace hw_float_detail

}  // namespace npu_alu
