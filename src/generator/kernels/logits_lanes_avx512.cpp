// The AVX-512 argmax of a contiguous lane: the AVX2 path takes it where the processor has
// 64-byte vectors. A greedy step's argmax reads a whole vocabulary row, so it runs at the
// speed of its maximum pass: four running maxima of sixteen floats keep the loads, not the
// latency of one chain of maxima, its limit.
#include <immintrin.h>

#include <bit>
#include <cmath>

#include "generator/kernels/internal/logits_lanes.h"

namespace generator::logits_lanes {

namespace {

#define VL_AVX512_LANES __attribute__((target("avx512f")))

// vmaxps of every lane, `y` where either is NaN (the masked form: see wide_horizontal_max).
VL_AVX512_LANES inline __m512 lane_max(__m512 x, __m512 y) { return _mm512_mask_max_ps(y, 0xFFFF, x, y); }

// The largest of sixteen floats, none of them NaN, once per lane. (GCC's intrinsics that
// narrow or reduce a vector pass an undefined one through, which its uninitialised-use
// warning names.)
VL_AVX512_LANES inline float wide_horizontal_max(__m512 v) {
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, v);
  float best = lanes[0];
  for (const float x : lanes) best = x > best ? x : best;
  return best;
}

// The lane's maximum with NaN elements skipped, and whether there was one. vmaxps gives its
// second operand where either is NaN, and the running maxima are never NaN.
VL_AVX512_LANES float wide_max_skipping_nan(const float* data, std::uint64_t len, bool& saw_nan) {
  __m512 max0 = _mm512_set1_ps(-INFINITY);
  __m512 max1 = max0;
  __m512 max2 = max0;
  __m512 max3 = max0;
  __mmask16 nan = 0;
  std::uint64_t i = 0;
  for (; i + 64 <= len; i += 64) {
    const __m512 x0 = _mm512_loadu_ps(data + i);
    const __m512 x1 = _mm512_loadu_ps(data + i + 16);
    const __m512 x2 = _mm512_loadu_ps(data + i + 32);
    const __m512 x3 = _mm512_loadu_ps(data + i + 48);
    nan |= static_cast<__mmask16>(_mm512_cmp_ps_mask(x0, x1, _CMP_UNORD_Q) | _mm512_cmp_ps_mask(x2, x3, _CMP_UNORD_Q));
    max0 = lane_max(x0, max0);
    max1 = lane_max(x1, max1);
    max2 = lane_max(x2, max2);
    max3 = lane_max(x3, max3);
  }
  for (; i + 16 <= len; i += 16) {
    const __m512 x = _mm512_loadu_ps(data + i);
    nan |= _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    max0 = lane_max(x, max0);
  }
  const float best = wide_horizontal_max(lane_max(lane_max(max0, max1), lane_max(max2, max3)));
  saw_nan = nan != 0;
  return tail_max_skipping_nan(data, i, len, best, saw_nan);
}

}  // namespace

VL_AVX512_LANES std::uint64_t argmax_contiguous_avx512(const float* data, std::uint64_t len) {
  bool saw_nan = false;
  const float max = wide_max_skipping_nan(data, len, saw_nan);
  // Only a lane of -inf and NaN has this maximum; the scalar rule tells the first -inf from none.
  if (max == -INFINITY) return argmax_contiguous(data, len);
  const __m512 wanted = _mm512_set1_ps(max);
  std::uint64_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const __mmask16 equal = _mm512_cmp_ps_mask(_mm512_loadu_ps(data + i), wanted, _CMP_EQ_OQ);
    if (equal != 0) return i + static_cast<std::uint64_t>(std::countr_zero(static_cast<unsigned>(equal)));
  }
  return tail_first_of(data, i, len, max);
}

}  // namespace generator::logits_lanes
