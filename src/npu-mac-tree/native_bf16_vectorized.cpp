// The vectorised form of the native bf16 MAC tree, on AVX2. The 32 lanes are four vectors of
// eight 32-bit lanes while they fit (classes, products, group maxima, alignment: every
// aligned magnitude is below 2^31) and eight vectors of four 64-bit lanes for the group sums
// and their normalisation. A group's maximum and sum reach every lane of the group through
// butterfly steps (each lane combined with the lane `distance` away, distance 1, 2, 4, ...),
// so every lane is normalised and group g is read from lane g << shift. Group classes come
// from per-product bit masks (npu_virtual_platform::GroupSpecialMasks).
//
// Every function holding vectors carries the AVX2 target itself, so nothing compiled here
// runs on a processor without it unless this form is called.
#include <immintrin.h>

#include <cstring>

#include "base/panic.h"
#include "npu-mac-tree/native_bf16.h"

namespace npu_mac_tree {

namespace {

using npu_virtual_platform::SpecialMasks;

typedef int32_t v8si __attribute__((vector_size(32)));
typedef uint32_t v8su __attribute__((vector_size(32)));
typedef uint16_t v8hu __attribute__((vector_size(16)));
typedef int32_t v4si __attribute__((vector_size(16)));
typedef int64_t v4di __attribute__((vector_size(32)));
typedef double v4df __attribute__((vector_size(32)));

constexpr size_t kLanes = kFpAccWidth;
constexpr size_t kWide = kLanes / 8;    // vectors of eight 32-bit lanes
constexpr size_t kNarrow = kLanes / 4;  // vectors of four 64-bit lanes

#define VL_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

VL_AVX2_INLINE v8si load_lanes(const uint16_t* values) {
  v8hu narrow;
  std::memcpy(&narrow, values, sizeof narrow);
  return __builtin_convertvector(narrow, v8si);
}

VL_AVX2_INLINE uint32_t lane_bits(v8si mask) {
  return static_cast<uint32_t>(_mm256_movemask_ps(__builtin_bit_cast(__m256, mask)));
}

// The lanes of x in the order of the constant lane numbers (GCC and Clang spell it apart).
#if defined(__clang__)
#define VL_LANE_SHUFFLE(x, type, ...) __builtin_shufflevector(x, x, __VA_ARGS__)
#else
#define VL_LANE_SHUFFLE(x, type, ...) __builtin_shuffle(x, type{__VA_ARGS__})
#endif

// Each lane combined with the lane `distance` away: inside a vector for distances below the
// vector's lane count, else with the same lane of the vector distance / lanes away.
VL_AVX2_INLINE void butterfly_max(v8si (&v)[kWide], unsigned distance) {
  if (distance >= 8) {
    for (size_t q = 0; q < kWide; ++q) {
      const size_t partner = q ^ (distance / 8);
      if (partner < q) continue;
      const v8si larger = v[q] > v[partner] ? v[q] : v[partner];
      v[q] = larger;
      v[partner] = larger;
    }
    return;
  }
  for (v8si& x : v) {
    const v8si other = distance == 1   ? VL_LANE_SHUFFLE(x, v8si, 1, 0, 3, 2, 5, 4, 7, 6)
                       : distance == 2 ? VL_LANE_SHUFFLE(x, v8si, 2, 3, 0, 1, 6, 7, 4, 5)
                                       : VL_LANE_SHUFFLE(x, v8si, 4, 5, 6, 7, 0, 1, 2, 3);
    x = x > other ? x : other;
  }
}

VL_AVX2_INLINE void butterfly_sum(v4di (&v)[kNarrow], unsigned distance) {
  if (distance >= 4) {
    for (size_t q = 0; q < kNarrow; ++q) {
      const size_t partner = q ^ (distance / 4);
      if (partner < q) continue;
      const v4di sum = v[q] + v[partner];
      v[q] = sum;
      v[partner] = sum;
    }
    return;
  }
  for (v4di& x : v) {
    x += distance == 1 ? VL_LANE_SHUFFLE(x, v4di, 1, 0, 3, 2) : VL_LANE_SHUFFLE(x, v4di, 2, 3, 0, 1);
  }
}

// The f32 words of four group sums with their largest exponents: the magnitude's leading one
// goes to bit 36, 24 bits are kept and rounded to nearest even, the biased exponent is
// E - leading zeros - 92. The leading zeros come from the exact double of the magnitude
// (below 2^37): its exponent field is 1023 + the position of the leading one.
VL_AVX2_INLINE v4di normalise(v4di sum, v4di max_exponent) {
  const v4di negative = sum < 0;
  const v4di magnitude = negative ? -sum : sum;
  const v4df exact = __builtin_bit_cast(v4df, magnitude | 0x4330000000000000) - 0x1p52;
  const v4di leading_zeros = 63 - ((__builtin_bit_cast(v4di, exact) >> 52) - 1023);
  const v4di zero = magnitude == 0;
  const v4di placed = magnitude << (zero ? v4di{} : leading_zeros - 27);
  v4di significand = placed >> 13;
  const v4di round = placed >> 12 & 1;
  const v4di next = placed >> 11 & 1;
  const v4di rest = -((placed & 0x7FF) != 0);
  significand += round & ((significand & 1) | next | rest);
  const v4di exponent = max_exponent - leading_zeros - 92 + (significand >> 24);
  const v4di sign = negative & 0x80000000;
  const v4di normal = sign | exponent << 23 | (significand & 0x7FFFFF);
  const v4di overflow = sign | 0x7F800000;
  return (zero | (exponent <= 0)) ? sign : (exponent > 254 ? overflow : normal);
}

// Lanes 8q .. 8q + 7 of a bit mask as a lane mask.
VL_AVX2_INLINE v8si lanes_of(uint64_t bits, size_t q) {
  const v8si lane_bit = {1, 2, 4, 8, 16, 32, 64, 128};
  return ((v8si{} + static_cast<int32_t>(bits >> (8 * q) & 0xFF)) & lane_bit) != 0;
}

// Alignment rounds half away from zero: (M + 2^(d-1)) >> d on the magnitude, 0 for d >= 31;
// the aligned values and the group maxima as arrays.
VL_AVX2_INLINE void align_lanes(const v8si (&max_exponent)[kWide], const v8si (&exponents)[kWide],
                                const v8si (&magnitudes)[kWide], const v8si (&negative)[kWide],
                                int32_t (&aligned)[kLanes], int32_t (&exponent_lanes)[kLanes]) {
  for (size_t q = 0; q < kWide; ++q) {
    const v8si distance = max_exponent[q] - exponents[q];
    const v8su clamped = __builtin_bit_cast(v8su, distance > 31 ? v8si{} + 31 : distance);
    const v8su half = (v8su{} + 1) << clamped >> 1;
    const v8si quotient = __builtin_bit_cast(v8si, (__builtin_bit_cast(v8su, magnitudes[q]) + half) >> clamped);
    const v8si value = negative[q] ? -quotient : quotient;
    std::memcpy(aligned + 8 * q, &value, sizeof value);
  }
  std::memcpy(exponent_lanes, max_exponent, sizeof exponent_lanes);
}

[[gnu::target("avx2")]] NativeBf16Result vectorized(const Bf16Lanes& lhs, const Bf16Lanes& rhs, unsigned shift) {
  SpecialMasks masks;
  v8si max_exponent[kWide];
  v8si exponents[kWide];
  v8si magnitudes[kWide];
  v8si negative[kWide];
  for (size_t q = 0; q < kWide; ++q) {
    const v8si a = load_lanes(lhs.data() + 8 * q);
    const v8si b = load_lanes(rhs.data() + 8 * q);
    const v8si a_exponent = a >> 7 & 0xFF;
    const v8si b_exponent = b >> 7 & 0xFF;
    const v8si a_nan = (a & 0x7FFF) > 0x7F80;
    const v8si b_nan = (b & 0x7FFF) > 0x7F80;
    const v8si any_infinity = ((a & 0x7FFF) == 0x7F80) | ((b & 0x7FFF) == 0x7F80);
    const v8si zero = (a_exponent == 0) | (b_exponent == 0);
    const v8si nan = ~zero & (a_nan | b_nan);
    const v8si infinity = ~zero & ~nan & any_infinity;
    const v8si sign = ((a ^ b) & 0x8000) != 0;
    const v8si product_sign = sign & ~(a_nan | b_nan);
    const unsigned at = static_cast<unsigned>(8 * q);
    masks.negative |= uint64_t{lane_bits(product_sign)} << at;
    masks.zero |= uint64_t{lane_bits(zero)} << at;
    masks.negative_zero |= uint64_t{lane_bits(zero & product_sign)} << at;
    masks.nan |= uint64_t{lane_bits(nan)} << at;
    masks.positive_infinity |= uint64_t{lane_bits(infinity & ~product_sign)} << at;
    masks.negative_infinity |= uint64_t{lane_bits(infinity & product_sign)} << at;
    // Significand products with 14 fraction bits below 2^30; zero products are 0 with exponent 0.
    magnitudes[q] = ~zero & (((a & 0x7F) | 0x80) * ((b & 0x7F) | 0x80)) << 14;
    exponents[q] = ~zero & (a_exponent + b_exponent);
    max_exponent[q] = exponents[q];
    negative[q] = sign;
  }
  for (unsigned level = 0; level < shift; ++level) butterfly_max(max_exponent, 1U << level);

  int32_t aligned[kLanes];
  int32_t exponent_lanes[kLanes];
  align_lanes(max_exponent, exponents, magnitudes, negative, aligned, exponent_lanes);

  // Sums in 64 bits; every lane of a group ends with the group's sum, and is normalised.
  v4di sums[kNarrow];
  for (size_t q = 0; q < kNarrow; ++q) {
    v4si narrow;
    std::memcpy(&narrow, aligned + 4 * q, sizeof narrow);
    sums[q] = __builtin_convertvector(narrow, v4di);
  }
  for (unsigned level = 0; level < shift; ++level) butterfly_sum(sums, 1U << level);
  int32_t computed[kLanes];
  for (size_t q = 0; q < kNarrow; ++q) {
    v4si exponent;
    std::memcpy(&exponent, exponent_lanes + 4 * q, sizeof exponent);
    const v4si words = __builtin_convertvector(normalise(sums[q], __builtin_convertvector(exponent, v4di)), v4si);
    std::memcpy(computed + 4 * q, &words, sizeof words);
  }

  // The class and output word of each lane, meaningful at each group's first lane.
  const npu_virtual_platform::GroupSpecialMasks groups(masks, shift);
  int32_t lane_words[kLanes];
  int32_t lane_classes[kLanes];
  for (size_t q = 0; q < kWide; ++q) {
    const v8si nan = lanes_of(groups.nan, q);
    const v8si infinity = ~nan & lanes_of(groups.infinity, q);
    const v8si zero = ~nan & ~infinity & lanes_of(groups.zero, q);
    const v8si finite = ~(nan | infinity | zero);
    const v8si sign = ((infinity & lanes_of(groups.negative_infinity, q)) | (zero & lanes_of(groups.negative_zero, q)) |
                       (finite & lanes_of(groups.negative_finite, q))) &
                      static_cast<int32_t>(SpecialValue::kSignBit);
    v8si word;
    std::memcpy(&word, computed + 8 * q, sizeof word);
    word = nan ? v8si{} + 0x7FC00000 : infinity ? sign | 0x7F800000 : zero ? sign : word;
    const v8si special_class = (nan & 3) | (infinity & 2) | (finite & 1);
    const v8si class_word = special_class | sign;
    std::memcpy(lane_words + 8 * q, &word, sizeof word);
    std::memcpy(lane_classes + 8 * q, &class_word, sizeof class_word);
  }
  NativeBf16Result result;
  for (size_t g = 0; g < kLanes >> shift; ++g) {
    result.words[g] = static_cast<uint32_t>(lane_words[g << shift]);
    result.groups[g].word = static_cast<uint32_t>(lane_classes[g << shift]);
  }
  return result;
}

// The words of a block whose operands hold no infinity or NaN, false for another: every
// product is then finite or zero, a group of zero products gives the zero of their common
// sign (-0 when all are -0), any other group its computed word. The maxima and sums as
// above, the sums added group by group and only the groups' words normalised.
template <unsigned kShift>
VL_AVX2_INLINE bool finite_words(const Bf16Lanes& lhs, const Bf16Lanes& rhs, MacTreeWords& words) {
  constexpr size_t kGroup = size_t{1} << kShift;
  constexpr size_t kGroups = kLanes >> kShift;
  v8si max_exponent[kWide];
  v8si exponents[kWide];
  v8si magnitudes[kWide];
  v8si negative[kWide];
  v8si special{};
  uint64_t zero_bits = 0;
  uint64_t negative_zero_bits = 0;
  for (size_t q = 0; q < kWide; ++q) {
    const v8si a = load_lanes(lhs.data() + 8 * q);
    const v8si b = load_lanes(rhs.data() + 8 * q);
    const v8si a_exponent = a >> 7 & 0xFF;
    const v8si b_exponent = b >> 7 & 0xFF;
    special |= (a_exponent == 0xFF) | (b_exponent == 0xFF);
    const v8si zero = (a_exponent == 0) | (b_exponent == 0);
    const v8si sign = ((a ^ b) & 0x8000) != 0;
    const unsigned at = static_cast<unsigned>(8 * q);
    zero_bits |= uint64_t{lane_bits(zero)} << at;
    negative_zero_bits |= uint64_t{lane_bits(zero & sign)} << at;
    magnitudes[q] = ~zero & (((a & 0x7F) | 0x80) * ((b & 0x7F) | 0x80)) << 14;
    exponents[q] = ~zero & (a_exponent + b_exponent);
    max_exponent[q] = exponents[q];
    negative[q] = sign;
  }
  if (lane_bits(special) != 0) return false;
  for (unsigned level = 0; level < kShift; ++level) butterfly_max(max_exponent, 1U << level);

  int32_t aligned[kLanes];
  int32_t exponent_lanes[kLanes];
  align_lanes(max_exponent, exponents, magnitudes, negative, aligned, exponent_lanes);

  constexpr size_t kPadded = (kGroups + 3) / 4 * 4;
  int64_t sums[kPadded] = {};
  int64_t group_exponents[kPadded] = {};
  for (size_t g = 0; g < kGroups; ++g) {
    int64_t sum = 0;
    for (size_t i = 0; i < kGroup; ++i) sum += aligned[g * kGroup + i];
    sums[g] = sum;
    group_exponents[g] = exponent_lanes[g * kGroup];
  }
  for (size_t q = 0; q < kPadded / 4; ++q) {
    v4di sum;
    v4di exponent;
    std::memcpy(&sum, sums + 4 * q, sizeof sum);
    std::memcpy(&exponent, group_exponents + 4 * q, sizeof exponent);
    const v4di computed = normalise(sum, exponent);
    for (size_t t = 0; t < 4 && 4 * q + t < kGroups; ++t) words[4 * q + t] = static_cast<uint32_t>(computed[t]);
  }
  for (size_t g = kGroups; g < kLanes; ++g) words[g] = 0;
  constexpr uint64_t kGroupBits = kGroup == 64 ? ~uint64_t{0} : (uint64_t{1} << kGroup) - 1;
  for (size_t g = 0; g < kGroups; ++g) {
    const uint64_t members = kGroupBits << (g * kGroup);
    if ((zero_bits & members) != members) continue;
    words[g] = (negative_zero_bits & members) == members ? static_cast<uint32_t>(SpecialValue::kSignBit) : 0;
  }
  return true;
}

template <unsigned kShift>
[[gnu::target("avx2")]] void block_words(const npu_ir_common::bf16* lhs, const npu_ir_common::bf16* rhs, size_t length,
                                         size_t blocks, size_t count, float* out) {
  static_assert(sizeof(npu_ir_common::bf16) == sizeof(uint16_t));
  // The lanes past `length` stay +0 for every request.
  Bf16Lanes lhs_lanes{};
  Bf16Lanes rhs_lanes{};
  for (size_t b = 0; b < blocks; ++b) {
    if (length == kLanes) {
      std::memcpy(lhs_lanes.data(), lhs + b * kLanes, sizeof lhs_lanes);
      std::memcpy(rhs_lanes.data(), rhs + b * kLanes, sizeof rhs_lanes);
    } else {
      std::memcpy(lhs_lanes.data(), lhs + b * length, length * sizeof(uint16_t));
      std::memcpy(rhs_lanes.data(), rhs + b * length, length * sizeof(uint16_t));
    }
    MacTreeWords words;
    if (!finite_words<kShift>(lhs_lanes, rhs_lanes, words)) words = vectorized(lhs_lanes, rhs_lanes, kShift).words;
    std::memcpy(out + b * count, words.data(), count * sizeof(float));
  }
}

using BlockWords = void (*)(const npu_ir_common::bf16*, const npu_ir_common::bf16*, size_t, size_t, size_t, float*);
constexpr BlockWords kBlockWords[] = {block_words<0>, block_words<1>, block_words<2>,
                                      block_words<3>, block_words<4>, block_words<5>};

}  // namespace

void native_bf16_detail::vectorized_block_words(const npu_ir_common::bf16* lhs, const npu_ir_common::bf16* rhs,
                                                size_t length, size_t blocks, unsigned shift, size_t count,
                                                float* out) {
  kBlockWords[shift](lhs, rhs, length, blocks, count, out);
}

NativeBf16Result native_bf16_mac_tree_vectorized(std::span<const uint16_t> lhs, std::span<const uint16_t> rhs,
                                                 unsigned shift, uint8_t contraction_by_max) {
  if (!native_bf16_vectorized_supported()) base::panic("the vectorised bf16 MAC tree needs AVX2");
  Bf16Lanes lhs_lanes;
  Bf16Lanes rhs_lanes;
  native_bf16_detail::load_operands(lhs, rhs, shift, contraction_by_max, lhs_lanes, rhs_lanes);
  return vectorized(lhs_lanes, rhs_lanes, shift);
}

}  // namespace npu_mac_tree
