#include "npu-alu/hw_float.h"

#include <immintrin.h>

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

typedef uint64_t v4du __attribute__((vector_size(32)));
typedef int64_t v4di __attribute__((vector_size(32)));

// Table entries at four 64-bit indices.
[[gnu::target("avx2"), gnu::always_inline]] inline v4du gather(const uint32_t* table, v4du index) {
  const __m128i entries =
      _mm256_i64gather_epi32(reinterpret_cast<const int*>(table), __builtin_bit_cast(__m256i, index), 4);
  return __builtin_bit_cast(v4du, _mm256_cvtepu32_epi64(entries));
}

// Products of the low 32 bits of each lane, in 64 bits.
[[gnu::target("avx2"), gnu::always_inline]] inline v4du wide_product(v4du a, v4du b) {
  return __builtin_bit_cast(v4du, _mm256_mul_epu32(__builtin_bit_cast(__m256i, a), __builtin_bit_cast(__m256i, b)));
}

// alu_exp_f32 on four words with exponent fields 1-254, lane by lane the scalar steps.
[[gnu::target("avx2")]] void exp_four(const float* x, float* out, const ExpTables& t) {
  uint32_t words[4];
  std::memcpy(words, x, sizeof words);
  const v4du bits = {words[0], words[1], words[2], words[3]};
  const v4di negative = (bits & kSignBit) != 0;
  const v4du exponent = bits >> 23 & 0xFF;
  const v4du significand = ((bits & kFractionMask) + (uint64_t{1} << 23)) << 8;
  const v4du product = wide_product(significand, v4du{} + 0xB8AA3B29ULL) >> 31;
  v4di overflow = exponent > 134;
  const v4di below = exponent < 127;
  const v4du right = below ? (127 - exponent > 63 ? v4du{} + 63 : 127 - exponent) : v4du{};
  const v4du left = below | overflow ? v4du{} : exponent - 127;
  const v4du scaled = below ? product >> right : overflow ? v4du{} : product << left;
  v4di integer_part = __builtin_bit_cast(v4di, scaled >> 31);
  v4du fraction = (scaled >> 5) & ((uint64_t{1} << 26) - 1) & ~uint64_t{1};
  overflow |= integer_part >= 256;
  const v4di has_fraction = fraction != 0;
  integer_part = negative ? (has_fraction ? -integer_part - 1 : -integer_part) : integer_part;
  fraction = negative & has_fraction ? (uint64_t{1} << 26) - fraction : fraction;

  const v4du a = gather(t.mid.data(), (fraction >> 9) & 0xFF);
  const v4du c = gather(t.lo.data(), fraction & 0x1FF);
  const v4du h = gather(t.hi.data(), (fraction >> 17) & 0x1FF);
  const v4du d = 2 * a + (uint64_t{1} << 29) + 2 * c;
  const v4du r = d + (wide_product(c >> 7, a >> 15) >> 5);
  const v4du power = ((wide_product(r, h) + (uint64_t{1} << 31)) >> 32) & ((uint64_t{1} << 26) - 1);
  const v4du round_bit = (power >> 1) & 1;
  const v4du kept = power >> 2;
  const v4du field = (kept + round_bit) & kFractionMask;
  const v4di carry = ((kept & kFractionMask) == kFractionMask) & (round_bit != 0) & 1;
  const v4di biased = integer_part + 127 + carry;
  const v4du normal = __builtin_bit_cast(v4du, biased << 23) | field;
  const v4du result = ~negative & (overflow | (biased >= 255))  ? v4du{} + kPositiveInfinity
                      : negative & (overflow | (biased <= 0)) ? v4du{}
                                                              : normal;
  for (size_t i = 0; i < 4; ++i) words[i] = static_cast<uint32_t>(result[i]);
  std::memcpy(out, words, sizeof words);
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
  size_t i = 0;
  if (avx2_supported()) {
    const ExpTables& tables = exp_tables();
    for (; i + 4 <= x.size(); i += 4) exp_four(x.data() + i, out.data() + i, tables);
    // Zeros, subnormals, infinities and NaNs take the scalar steps.
    for (size_t k = 0; k < i; ++k) {
      const uint32_t exponent = biased_exponent(std::bit_cast<uint32_t>(x[k]));
      if (exponent == 0 || exponent == 0xFF) out[k] = exp_f32_hw(x[k]);
    }
  }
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
