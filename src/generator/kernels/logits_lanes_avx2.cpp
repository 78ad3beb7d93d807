// The AVX2 bodies of the contiguous lanes. The exponential is lane_exp's, eight floats at a
// time, each with exactly its operations (logits_exp_terms.h).
#include <immintrin.h>

#include <bit>
#include <cmath>

#include "generator/kernels/internal/logits_exp_terms.h"
#include "generator/kernels/internal/logits_lanes.h"

namespace generator::logits_lanes {

namespace {

#define VL_AVX2 __attribute__((target("avx2")))

// For x <= 0, as every x - max of a lane without NaN is, the upper clamp of lane_exp changes
// nothing and is left out.
VL_AVX2 inline __m256 exp_of_non_positive(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(kExpLowest));
  const __m256 shifted = _mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _mm256_set1_ps(kRoundingShift));
  const __m256 k = _mm256_sub_ps(shifted, _mm256_set1_ps(kRoundingShift));
  const __m256i integer_k =
      _mm256_sub_epi32(_mm256_castps_si256(shifted), _mm256_castps_si256(_mm256_set1_ps(kRoundingShift)));
  __m256 r = _mm256_sub_ps(x, _mm256_mul_ps(k, _mm256_set1_ps(kLn2High)));
  r = _mm256_sub_ps(r, _mm256_mul_ps(k, _mm256_set1_ps(kLn2Low)));
  // Written out: GCC keeps a loop over the coefficients, with a broadcast load in each step.
  static_assert(kExpPolynomial.size() == 6);
  __m256 p = _mm256_set1_ps(kExpPolynomial[0]);
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kExpPolynomial[1]));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kExpPolynomial[2]));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kExpPolynomial[3]));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kExpPolynomial[4]));
  p = _mm256_add_ps(_mm256_mul_ps(p, r), _mm256_set1_ps(kExpPolynomial[5]));
  const __m256 y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p, _mm256_mul_ps(r, r)), r), _mm256_set1_ps(1.0F));
  const __m256i half = _mm256_srai_epi32(integer_k, 1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 first = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
  const __m256 second =
      _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(integer_k, half), bias), 23));
  return _mm256_mul_ps(_mm256_mul_ps(y, first), second);
}

VL_AVX2 inline float horizontal_max(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// The lane's maximum with NaN elements skipped, and whether there was one.
VL_AVX2 inline float max_skipping_nan(const float* data, std::uint64_t len, bool& saw_nan) {
  // Four running maxima, then two, so that each step waits for one several steps back.
  __m256 max = _mm256_set1_ps(-INFINITY);
  __m256 other = max;
  __m256 third = max;
  __m256 fourth = max;
  __m256 nan = _mm256_setzero_ps();
  std::uint64_t i = 0;
  for (; i + 32 <= len; i += 32) {
    const __m256 x0 = _mm256_loadu_ps(data + i);
    const __m256 x1 = _mm256_loadu_ps(data + i + 8);
    const __m256 x2 = _mm256_loadu_ps(data + i + 16);
    const __m256 x3 = _mm256_loadu_ps(data + i + 24);
    nan = _mm256_or_ps(nan, _mm256_or_ps(_mm256_cmp_ps(x0, x1, _CMP_UNORD_Q), _mm256_cmp_ps(x2, x3, _CMP_UNORD_Q)));
    max = _mm256_max_ps(x0, max);  // the second operand where x0 is NaN
    other = _mm256_max_ps(x1, other);
    third = _mm256_max_ps(x2, third);
    fourth = _mm256_max_ps(x3, fourth);
  }
  max = _mm256_max_ps(max, third);
  other = _mm256_max_ps(other, fourth);
  for (; i + 16 <= len; i += 16) {
    const __m256 x = _mm256_loadu_ps(data + i);
    const __m256 y = _mm256_loadu_ps(data + i + 8);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, y, _CMP_UNORD_Q));
    max = _mm256_max_ps(x, max);  // the second operand where x is NaN
    other = _mm256_max_ps(y, other);
  }
  for (; i + 8 <= len; i += 8) {
    const __m256 x = _mm256_loadu_ps(data + i);
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    max = _mm256_max_ps(x, max);
  }
  const float best = horizontal_max(_mm256_max_ps(max, other));
  saw_nan = _mm256_movemask_ps(nan) != 0;
  return tail_max_skipping_nan(data, i, len, best, saw_nan);
}

}  // namespace

VL_AVX2 std::uint64_t argmax_contiguous_avx2(const float* data, std::uint64_t len) {
  bool saw_nan = false;
  const float max = max_skipping_nan(data, len, saw_nan);
  // Only a lane of -inf and NaN has this maximum; the scalar rule tells the first -inf from none.
  if (max == -INFINITY) return argmax_contiguous(data, len);
  const __m256 wanted = _mm256_set1_ps(max);
  std::uint64_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const int equal = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(data + i), wanted, _CMP_EQ_OQ));
    if (equal != 0) return i + static_cast<std::uint64_t>(std::countr_zero(static_cast<unsigned>(equal)));
  }
  return tail_first_of(data, i, len, max);
}

VL_AVX2 ExpSum exp_sum_avx2(float* data, std::uint64_t len, bool store) {
  bool saw_nan = false;
  const float max = max_skipping_nan(data, len, saw_nan);
  // NaN, and the NaN that an infinite maximum makes of x - max, follow the scalar rule.
  if (saw_nan || std::isinf(max)) return exp_sum(data, len, 1, store);
  const __m256 wide_max = _mm256_set1_ps(max);
  // Eight exponentials at a time, added to the sum one by one in index order as the scalar body
  // adds them: partial sums per vector lane would round differently, and the softmax of a row
  // would then depend on the processor and on the row's layout.
  alignas(32) float exps[8];
  double sum = 0;
  std::uint64_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const __m256 lanes = exp_of_non_positive(_mm256_sub_ps(_mm256_loadu_ps(data + i), wide_max));
    if (store) _mm256_storeu_ps(data + i, lanes);
    _mm256_store_ps(exps, lanes);
    for (const float value : exps) sum += static_cast<double>(value);
  }
  for (; i < len; ++i) {
    const float e = lane_exp(data[i] - max);
    sum += static_cast<double>(e);
    if (store) data[i] = e;
  }
  return {max, sum};
}

VL_AVX2 void divide_avx2(float* data, std::uint64_t len, float divisor) {
  const __m256 wide = _mm256_set1_ps(divisor);
  std::uint64_t i = 0;
  for (; i + 8 <= len; i += 8) _mm256_storeu_ps(data + i, _mm256_div_ps(_mm256_loadu_ps(data + i), wide));
  for (; i < len; ++i) data[i] /= divisor;
}

}  // namespace generator::logits_lanes
