// The MAC tree and the vector engine's adder tree against an exact reference written from
// the rules alone, on many random inputs with extremes: element values decoded from their
// fields into GMP rationals, exact products, each term rounded (by the chosen mode) to the
// group's alignment quantum, an exact sum, then the final rounding to 24 bits with flush to
// zero and overflow to infinity; special classes and maxima by plain case analysis.
//
// The alignment quantum of a group is 2^(E - 28) for products, E the largest sum of the two
// factors' exponents (an FP8 subnormal counting as the smallest normal exponent), and
// 2^(E - 152) for the adder tree's f32-layout values, E their largest exponent field: each
// term is rounded to a multiple of it, so that a term far below it is 0 (or -1 quantum with
// the sticky flag for a negative one when the mode keeps stickies).
#include <gmpxx.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <random>
#include <vector>

#include "npu-mac-tree/mac_tree.h"

namespace npu_mac_tree {
namespace {

using npu_ir_common::bf16;
using npu_ir_common::f8_e4;
using npu_ir_common::f8_e5;
using Mode = FxpShiftRoundingMode;

constexpr uint32_t kNan = 0x7FC00000;
constexpr uint32_t kInfinity = 0x7F800000;
constexpr uint32_t kSign = 0x80000000;

mpq_class power_of_two(long exponent) {
  mpz_class power = 1;
  mpz_mul_2exp(power.get_mpz_t(), power.get_mpz_t(), static_cast<mp_bitcnt_t>(std::abs(exponent)));
  return exponent >= 0 ? mpq_class(power) : mpq_class(1, power);
}

// floor(log2 v) of a positive rational.
long floor_log2(const mpq_class& v) {
  long k =
      static_cast<long>(mpz_sizeinbase(v.get_num_mpz_t(), 2)) - static_cast<long>(mpz_sizeinbase(v.get_den_mpz_t(), 2));
  while (v < power_of_two(k)) --k;
  while (v >= power_of_two(k + 1)) ++k;
  return k;
}

mpz_class floor_of(const mpq_class& v) {
  mpz_class q;
  mpz_fdiv_q(q.get_mpz_t(), v.get_num_mpz_t(), v.get_den_mpz_t());
  return q;
}

// Nearest integer, ties away from zero or to even.
mpz_class nearest(const mpq_class& v, bool ties_to_even) {
  const mpz_class down = floor_of(v);
  const mpq_class fraction = v - down;
  if (fraction > mpq_class(1, 2)) return down + 1;
  if (fraction < mpq_class(1, 2)) return down;
  if (ties_to_even) return down % 2 == 0 ? down : down + 1;
  return v > 0 ? down + 1 : down;
}

// The f32 word of a value with 24 significant bits at most, or of its zero or infinity.
uint32_t f32_word(const mpq_class& magnitude, bool negative) {
  const uint32_t sign = negative ? kSign : 0;
  if (magnitude == 0) return sign;
  const long exponent = floor_log2(magnitude);
  if (exponent + 127 <= 0) return sign;
  if (exponent + 127 > 254) return sign | kInfinity;
  const mpq_class fraction = (magnitude / power_of_two(exponent) - 1) * power_of_two(23);
  EXPECT_EQ(fraction.get_den(), 1) << "not representable";
  return sign | static_cast<uint32_t>(exponent + 127) << 23 | static_cast<uint32_t>(fraction.get_num().get_ui());
}

// A group sum: every term rounded to a multiple of 2^quantum, summed exactly; the magnitude
// (one less for a negative sum with the sticky flag) plus a vanishing amount for the sticky
// flag rounded to 24 bits, nearest even.
uint32_t sum_word(const std::vector<mpq_class>& terms, long quantum, Mode mode) {
  const mpq_class unit = power_of_two(quantum);
  mpz_class sum = 0;
  bool sticky = false;
  for (const mpq_class& term : terms) {
    const mpq_class scaled = term / unit;
    switch (mode) {
      case Mode::AwayFromZero: sum += nearest(scaled, false); break;
      case Mode::ToNearestEven: sum += nearest(scaled, true); break;
      case Mode::KeepSticky:
        sum += floor_of(scaled);
        sticky = sticky || scaled.get_den() != 1;
        break;
    }
  }
  const bool negative = sum < 0;
  const mpz_class magnitude = abs(sum) - (negative && sticky ? 1 : 0);
  if (magnitude == 0) return negative ? kSign : 0;
  const mpq_class value = mpq_class(magnitude) + (sticky ? power_of_two(-100) : mpq_class(0));
  const mpq_class step = power_of_two(floor_log2(value) - 23);
  return f32_word(mpq_class(nearest(value / step, true)) * step * unit, negative);
}

enum class Kind { Zero, Finite, Infinity, NaN };

struct Element {
  Kind kind;
  bool negative;
  mpq_class value;  // exact, finite elements only (zeros included)
  long exponent;    // of a non-zero finite element: its binade, subnormals at the smallest normal one
};

// Decodes from the fields: sign, exponent field of `exponent_bits` with its bias, mantissa.
// `has_infinity`: the top exponent is infinity/NaN (else only the all-ones code is NaN);
// `subnormals_are_zero`: bf16 elements with exponent field 0 are zeros to the tree.
Element decode(uint32_t code, int exponent_bits, int mantissa_bits, bool has_infinity, bool subnormals_are_zero) {
  const bool negative = (code >> (exponent_bits + mantissa_bits) & 1) != 0;
  const long top = (1L << exponent_bits) - 1;
  const long bias = (1L << (exponent_bits - 1)) - 1;
  const long field = code >> mantissa_bits & top;
  const long mantissa = code & ((1L << mantissa_bits) - 1);
  if (field == top && (has_infinity || mantissa == (1L << mantissa_bits) - 1)) {
    return {has_infinity && mantissa == 0 ? Kind::Infinity : Kind::NaN, negative, 0, 0};
  }
  if (field == 0 && (mantissa == 0 || subnormals_are_zero)) return {Kind::Zero, negative, 0, 0};
  mpq_class significand(field == 0 ? mantissa : mantissa + (1L << mantissa_bits), 1L << mantissa_bits);
  significand.canonicalize();
  const long exponent = field == 0 ? 1 - bias : field - bias;
  mpq_class value = significand * power_of_two(exponent);
  if (negative) value = -value;
  return {Kind::Finite, negative, value, exponent};
}

Element decode(f8_e4 x) { return decode(x.bits, 4, 3, false, false); }
Element decode(f8_e5 x) { return decode(x.bits, 5, 2, true, false); }
Element decode(bf16 x) { return decode(x.bits, 8, 7, true, true); }

struct Product {
  Kind kind;
  bool negative;
};

Product product_class(const Element& a, const Element& b, bool ieee) {
  const bool sign = a.negative != b.negative;
  const bool any_nan = a.kind == Kind::NaN || b.kind == Kind::NaN;
  const bool any_zero = a.kind == Kind::Zero || b.kind == Kind::Zero;
  const bool any_infinity = a.kind == Kind::Infinity || b.kind == Kind::Infinity;
  if (ieee) {
    if (any_nan || (any_zero && any_infinity)) return {Kind::NaN, false};
    if (any_zero) return {Kind::Zero, sign};
  } else {
    if (any_zero) return {Kind::Zero, sign && !any_nan};
    if (any_nan) return {Kind::NaN, false};
  }
  if (any_infinity) return {Kind::Infinity, sign};
  return {Kind::Finite, sign};
}

// The word of a group from the classes of its members: NaN, or infinities of both signs,
// give NaN; else an infinity its own; else all zeros a zero (negative when all are); else
// nothing (the group is finite).
std::optional<uint32_t> special_word(const std::vector<Product>& members) {
  const auto any = [&](Kind kind, std::optional<bool> negative) {
    return std::any_of(members.begin(), members.end(),
                       [&](const Product& p) { return p.kind == kind && (!negative || p.negative == *negative); });
  };
  if (any(Kind::NaN, {}) || (any(Kind::Infinity, false) && any(Kind::Infinity, true))) return kNan;
  if (any(Kind::Infinity, false)) return kInfinity;
  if (any(Kind::Infinity, true)) return kSign | kInfinity;
  if (std::all_of(members.begin(), members.end(), [](const Product& p) { return p.kind == Kind::Zero; })) {
    return std::all_of(members.begin(), members.end(), [](const Product& p) { return p.negative; }) ? kSign : 0;
  }
  return std::nullopt;
}

template <class T>
uint32_t reference_sum(std::span<const T> lhs, std::span<const T> rhs, bool ieee, Mode mode) {
  std::vector<Product> classes;
  std::vector<mpq_class> terms;
  long quantum = std::numeric_limits<long>::min();
  for (size_t i = 0; i < lhs.size(); ++i) {
    const Element a = decode(lhs[i]);
    const Element b = decode(rhs[i]);
    classes.push_back(product_class(a, b, ieee));
    if (classes.back().kind != Kind::Finite) continue;
    terms.push_back(a.value * b.value);
    quantum = std::max(quantum, a.exponent + b.exponent - 28);
  }
  if (const std::optional<uint32_t> special = special_word(classes)) return *special;
  return sum_word(terms, quantum, mode);
}

// The largest participating lhs value (rhs element non-zero) under -infinity < finite <
// +infinity, +0 above -0; a participating NaN gives NaN, none at all -infinity.
template <class T>
uint32_t reference_max(std::span<const T> lhs, std::span<const T> rhs) {
  std::optional<Element> best;
  const auto rank = [](const Element& x) { return x.kind == Kind::Infinity ? (x.negative ? 0 : 2) : 1; };
  for (size_t i = 0; i < lhs.size(); ++i) {
    if (rhs[i].bits == 0) continue;
    const Element x = decode(lhs[i]);
    if (x.kind == Kind::NaN) return kNan;
    const bool above = !best || rank(x) > rank(*best) ||
                       (rank(x) == rank(*best) && rank(x) == 1 &&
                        (x.value > best->value || (x.value == best->value && best->negative && !x.negative)));
    if (above) best = x;
  }
  if (!best || (best->kind == Kind::Infinity && best->negative)) return kSign | kInfinity;
  if (best->kind == Kind::Infinity) return kInfinity;
  return f32_word(abs(best->value), best->negative);
}

// Element codes: uniform, near one binade (cancellation and ties), extremes, zeros.
template <class T>
std::vector<T> random_elements(std::mt19937_64& rng, size_t count) {
  constexpr bool kWide = sizeof(T) == 2;
  constexpr int kMantissaBits = std::same_as<T, f8_e4> ? 3 : std::same_as<T, f8_e5> ? 2 : 7;
  const std::vector<uint16_t> extremes =
      std::same_as<T, f8_e4>   ? std::vector<uint16_t>{0x7E, 0xFE, 0x01, 0x81, 0x08, 0x7F, 0x00, 0x80, 0x38}
      : std::same_as<T, f8_e5> ? std::vector<uint16_t>{0x7B, 0xFB, 0x01, 0x81, 0x04, 0x7C, 0xFC, 0x7E, 0x00, 0x3C}
                               : std::vector<uint16_t>{0x7F7F, 0xFF7F, 0x0080, 0x8080, 0x0001, 0x7F80,
                                                       0xFF80, 0x7FC1, 0x0000, 0x8000, 0x3F80};
  const uint32_t code_mask = kWide ? 0xFFFF : 0xFF;
  const uint32_t binade = static_cast<uint32_t>(rng()) & (kWide ? 0x7F : 0x1F);
  const uint32_t spread = 1 + static_cast<uint32_t>(rng() % (kWide ? 24 : 6));
  std::vector<T> elements(count);
  for (T& element : elements) {
    const uint64_t draw = rng();
    uint32_t code;
    switch (draw % 8) {
      case 0:
      case 1: code = static_cast<uint32_t>(draw >> 8) & code_mask; break;
      case 2: code = extremes[(draw >> 8) % extremes.size()]; break;
      case 3: code = static_cast<uint32_t>(draw >> 8) & (code_mask >> 3); break;  // small and subnormal
      default: {  // a few neighbouring binades with any sign and mantissa
        const uint32_t exponent = binade + static_cast<uint32_t>(draw >> 8) % spread;
        code = (exponent << kMantissaBits | static_cast<uint32_t>(draw >> 16)) & (code_mask >> 1);
        code |= static_cast<uint32_t>(draw >> 40 & 1) << (kWide ? 15 : 7);
      }
    }
    element.bits = static_cast<decltype(element.bits)>(code);
  }
  return elements;
}

template <class T>
std::vector<uint32_t> codes(std::span<const T> elements) {
  std::vector<uint32_t> out;
  for (const T& x : elements) out.push_back(x.bits);
  return out;
}

template <class T>
void check_against_reference(uint64_t seed, int cases) {
  std::mt19937_64 rng(seed);
  const size_t capacity = sizeof(T) == 2 ? 32 : 64;
  int failures = 0;
  for (int c = 0; c < cases && failures < 5; ++c) {
    const size_t output_len = 1 + rng() % 32;
    size_t ratio = size_t{1} << rng() % 7;
    while (output_len * ratio > capacity) ratio /= 2;
    if (ratio == 0) continue;
    const size_t len = output_len * ratio;
    const std::vector<T> lhs = random_elements<T>(rng, len);
    std::vector<T> rhs = random_elements<T>(rng, len);
    MacTreeOptions options;
    options.contraction_by_max = rng() % 4 == 0 ? 1 : 0;
    options.fp_ieee_nan_multiplication = rng() % 2 == 0;
    options.fxp_shift_rounding_mode = static_cast<Mode>(rng() % 3);
    // Masks with some elements left out.
    if (options.contraction_by_max != 0) {
      for (T& x : rhs) x.bits = rng() % 3 == 0 ? 0 : x.bits;
    }
    const auto result = mac_tree<T>(lhs, rhs, output_len, options);
    ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());
    for (size_t g = 0; g < output_len; ++g) {
      const std::span<const T> group_lhs(lhs.data() + g * ratio, ratio);
      const std::span<const T> group_rhs(rhs.data() + g * ratio, ratio);
      const uint32_t expected = options.contraction_by_max != 0
                                    ? reference_max(group_lhs, group_rhs)
                                    : reference_sum(group_lhs, group_rhs, options.fp_ieee_nan_multiplication,
                                                    options.fxp_shift_rounding_mode);
      const uint32_t got = std::bit_cast<uint32_t>((*result)[g]);
      if (got == expected) continue;
      ++failures;
      ADD_FAILURE() << fmt::format("case {} group {}: got {:08x}, expected {:08x}; options {:?}", c, g, got, expected,
                                   options)
                    << fmt::format("\n lhs {:02x}\n rhs {:02x}", fmt::join(codes(group_lhs), " "),
                                   fmt::join(codes(group_rhs), " "));
      break;
    }
  }
}

TEST(MacTreeReference, E4m3) { check_against_reference<f8_e4>(0xE4, 4000); }
TEST(MacTreeReference, E5m2) { check_against_reference<f8_e5>(0xE5, 4000); }
TEST(MacTreeReference, Bf16) { check_against_reference<bf16>(0xBF16, 4000); }

// The adder tree's terms: the 24-bit significand of each normal value (subnormals add 0),
// quantum 2^(E - 152) for the largest exponent field E of the group.
TEST(MacTreeReference, VectorEngineAdderTree) {
  constexpr uint32_t kExtremes[] = {0, kSign, kInfinity, kSign | kInfinity, kNan, 1, 0x7F7FFFFF};
  std::mt19937_64 rng(0xADD);
  int failures = 0;
  for (int c = 0; c < 10000 && failures < 5; ++c) {
    std::vector<float> values(4);
    std::vector<uint32_t> words(4);
    const uint32_t binade = 1 + static_cast<uint32_t>(rng() % 253);
    for (uint32_t& word : words) {
      const uint64_t draw = rng();
      switch (draw % 6) {
        case 0: word = static_cast<uint32_t>(draw >> 16); break;
        case 1: word = kExtremes[(draw >> 8) % std::size(kExtremes)]; break;
        default:
          word =
              (binade + static_cast<uint32_t>(draw >> 8) % 30) << 23 | (static_cast<uint32_t>(draw >> 16) & 0x807FFFFF);
      }
    }
    std::transform(words.begin(), words.end(), values.begin(), [](uint32_t w) { return std::bit_cast<float>(w); });
    const unsigned group_size = 1 + static_cast<unsigned>(rng() % 4);
    const auto mode = static_cast<Mode>(rng() % 3);
    const std::vector<float> sums = ve_fp_adder_tree(values, group_size, static_cast<uint8_t>(mode)).value();
    for (size_t first = 0, g = 0; first < 4; first += group_size, ++g) {
      std::vector<Product> classes;
      std::vector<mpq_class> terms;
      uint32_t max_field = 0;
      classes.push_back({Kind::Zero, false});  // the fold starts from +0
      for (size_t i = first; i < std::min<size_t>(first + group_size, 4); ++i) {
        const Element x = decode(words[i], 8, 23, true, false);
        classes.push_back({x.kind, x.negative});
        max_field = std::max(max_field, words[i] >> 23 & 0xFF);
        if ((words[i] >> 23 & 0xFF) != 0 && x.kind == Kind::Finite) terms.push_back(x.value);
      }
      const std::optional<uint32_t> special = special_word(classes);
      const uint32_t expected = special ? *special : sum_word(terms, static_cast<long>(max_field) - 152, mode);
      const uint32_t got = std::bit_cast<uint32_t>(sums[g]);
      if (got == expected) continue;
      ++failures;
      ADD_FAILURE() << fmt::format("case {} group {}: got {:08x}, expected {:08x}; mode {:?}, group size {}", c, g, got,
                                   expected, mode, group_size)
                    << fmt::format(", inputs {:08x}", fmt::join(words, " "));
    }
  }
}

}  // namespace
}  // namespace npu_mac_tree
