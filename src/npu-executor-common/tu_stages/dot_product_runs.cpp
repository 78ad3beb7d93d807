// The contracted runs of the integer dot-product engine: wrapped 32-bit sums of the products
// and of each operand's values, on 8- or 16-bit values widened to 16-bit lanes. With AVX2 each
// step takes 16 values of both runs (vpmaddwd forms every pair of products exactly modulo 2^32,
// the one case that passes 31 bits wrapping as the sum does); the plain form is the fallback.
// Both give the same words, as every sum is taken modulo 2^32.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "npu-executor-common/tu_stages/dot_product_engine_kernels.h"
#include "vod-izodo/vector_isa.h"

namespace npu_executor_common {
namespace dot_product_runs_detail {
namespace {

#define VL_AVX2 __attribute__((target("avx2")))

VL_AVX2 inline __m256i widened(const int8_t* at) {
  return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
}
VL_AVX2 inline __m256i widened(const int16_t* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); }

VL_AVX2 inline uint32_t lane_sum(__m256i lanes) {
  std::array<uint32_t, 8> words;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(words.data()), lanes);
  uint32_t sum = 0;
  for (const uint32_t word : words) sum += word;
  return sum;
}

template <class A, class B>
void add_plain(const A* a, const B* b, size_t from, size_t length, RunSums& sums) {
  for (size_t i = from; i < length; ++i) {
    sums.products += static_cast<uint32_t>(int32_t{a[i]} * int32_t{b[i]});
    sums.lhs += static_cast<uint32_t>(int32_t{a[i]});
    sums.rhs += static_cast<uint32_t>(int32_t{b[i]});
  }
}

template <class A, class B>
VL_AVX2 RunSums run_sums_avx2(const A* a, const B* b, size_t length) {
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i products = _mm256_setzero_si256();
  __m256i lhs = _mm256_setzero_si256();
  __m256i rhs = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m256i x = widened(a + i);
    const __m256i y = widened(b + i);
    products = _mm256_add_epi32(products, _mm256_madd_epi16(x, y));
    lhs = _mm256_add_epi32(lhs, _mm256_madd_epi16(x, ones));
    rhs = _mm256_add_epi32(rhs, _mm256_madd_epi16(y, ones));
  }
  RunSums sums{lane_sum(products), lane_sum(lhs), lane_sum(rhs)};
  add_plain(a, b, i, length, sums);
  return sums;
}

}  // namespace
}  // namespace dot_product_runs_detail

template <class A, class B>
RunSums run_sums_plain(const A* a, const B* b, size_t length) {
  RunSums sums;
  dot_product_runs_detail::add_plain(a, b, 0, length, sums);
  return sums;
}

template <class A, class B>
RunSums run_sums(const A* a, const B* b, size_t length) {
  static const bool vectorised = vod_izodo::vector_isa() != vod_izodo::VectorIsa::Base;
  return vectorised ? dot_product_runs_detail::run_sums_avx2(a, b, length) : run_sums_plain(a, b, length);
}

#define VL_RUN_SUMS(A, B)                                            \
  template RunSums run_sums_plain<A, B>(const A*, const B*, size_t); \
  template RunSums run_sums<A, B>(const A*, const B*, size_t);
VL_RUN_SUMS(int8_t, int8_t)
VL_RUN_SUMS(int8_t, int16_t)
VL_RUN_SUMS(int16_t, int8_t)
VL_RUN_SUMS(int16_t, int16_t)
#undef VL_RUN_SUMS

}  // namespace npu_executor_common
