#include "npu-executor-common/elementwise/internal/bf16_lanes.h"

#include <immintrin.h>

#include <algorithm>

#include "vod-izodo/vector_isa.h"

namespace npu_executor_common::bf16_lanes {

namespace {

#define VL_AVX2 __attribute__((target("avx2")))

// Eight f32 codes narrowed, each in the low half of its 32-bit lane. On the magnitude m: a
// finite m is first held at or below 0x7F7F7FFF, the largest that rounds to the largest finite
// bf16 (so that an overflow saturates there), infinities and NaNs are kept; then rounded to
// nearest, ties to even, on the upper half. A zero or subnormal m (below 0x00800000) gives 0;
// the sign is put back; a NaN (m above 0x7F800000) becomes 0x7FC0. The magnitudes lie below
// 2^31, so the signed comparisons order them.
VL_AVX2 inline __m256i narrowed(__m256i bits) {
  const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFFFF));
  const __m256i special = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7F7FFFFF));
  const __m256i held =
      _mm256_blendv_epi8(_mm256_min_epu32(magnitude, _mm256_set1_epi32(0x7F7F7FFF)), magnitude, special);
  const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(held, 16), _mm256_set1_epi32(1));
  __m256i upper = _mm256_srli_epi32(_mm256_add_epi32(_mm256_add_epi32(held, _mm256_set1_epi32(0x7FFF)), odd), 16);
  upper = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(0x00800000), magnitude), upper);
  upper = _mm256_or_si256(upper, _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(0x8000)));
  return _mm256_blendv_epi8(upper, _mm256_set1_epi32(0x7FC0),
                            _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7F800000)));
}

// Sixteen codes from the f32 at `in`, in element order. Every lane lies in 0..0xFFFF; the pack
// works within each 128-bit half.
VL_AVX2 inline __m256i sixteen(const std::byte* in) {
  const __m256i low = narrowed(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
  const __m256i high = narrowed(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32)));
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
}

// How far ahead of the lanes the input is asked for, in f32. One thread streaming a large cast
// out of memory is held back by the misses it has in flight, which the hardware's prefetchers
// keep few: asking for the lines 4 KiB ahead took a one-thread 16M cast from 5.9-6.2 to
// 4.4-4.6 ms on this machine (1 KiB: 5.0-5.2, 2 KiB: 4.6-4.7, 8-16 KiB: no better than 4).
constexpr ptrdiff_t kPrefetchAhead = 1024;

// The lanes over [i, end) of the run, kStep elements a step, prefetching `Ahead` elements ahead
// (0: none); the index reached.
template <bool Streamed, ptrdiff_t Ahead>
VL_AVX2 inline ptrdiff_t narrow_steps(std::byte* out, const std::byte* in, ptrdiff_t i, ptrdiff_t end) {
  constexpr ptrdiff_t kStep = Streamed ? 32 : 16;
  for (; i + kStep <= end; i += kStep) {
    if constexpr (Ahead > 0) {
      // The 4 * kStep input bytes of the step, Ahead elements on: one or two lines.
      for (ptrdiff_t line = 0; line < 4 * kStep; line += 64) _mm_prefetch(in + 4 * (i + Ahead) + line, _MM_HINT_T0);
    }
    if constexpr (Streamed) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 2 * i), sixteen(in + 4 * i));
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out + 2 * i + 32), sixteen(in + 4 * i + 64));
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), sixteen(in + 4 * i));
    }
  }
  return i;
}

// The steps that prefetch stop where their prefetches would pass the end of the run.
template <bool Streamed>
VL_AVX2 ptrdiff_t narrow_avx2(std::byte* out, const std::byte* in, ptrdiff_t n) {
  const ptrdiff_t ahead = std::max<ptrdiff_t>(n - kPrefetchAhead, 0);
  const ptrdiff_t i = narrow_steps<Streamed, kPrefetchAhead>(out, in, 0, ahead);
  return narrow_steps<Streamed, 0>(out, in, i, n);
}

}  // namespace

ptrdiff_t narrow_saturating(std::byte* out, const std::byte* in, ptrdiff_t n) {
  if (vod_izodo::vector_isa() == vod_izodo::VectorIsa::Base) return 0;
  return narrow_avx2<false>(out, in, n);
}

ptrdiff_t narrow_saturating_streamed(std::byte* out, const std::byte* in, ptrdiff_t n) {
  if (vod_izodo::vector_isa() == vod_izodo::VectorIsa::Base) return 0;
  return narrow_avx2<true>(out, in, n);
}

}  // namespace npu_executor_common::bf16_lanes
