// The per-lane bodies of the logits kernels: a lane is `len` elements `stride` apart from
// `data`. The AVX2 bodies take contiguous lanes only.
#pragma once

#include <cmath>
#include <cstdint>

namespace generator::logits_lanes {

// The running maximum and the double sum of exp(x - max) over the lane, with or without writing
// each exp(x - max) back in place.
struct ExpSum {
  float max = 0;
  double sum = 0;
};

// exp(x) by the operations of logits_exp_terms.h; the AVX2 body computes each lane with the
// same operations in the same order, so that both paths give the same bits. (The C library's
// expf and any vector exponential disagree by one unit on a few elements in ten thousand, which
// softmax's division can make two.)
float lane_exp(float x);

std::uint64_t argmax_contiguous(const float* data, std::uint64_t len);
std::uint64_t argmax_strided(const float* data, std::uint64_t len, std::int64_t stride);
ExpSum exp_sum(float* data, std::uint64_t len, std::int64_t stride, bool store);

// The scalar tails of the vector bodies: the maximum of `best` and data[i, len) with NaN
// skipped (noted in `saw_nan`), and the first index from i on that holds `max` (else the scalar
// rule's answer over the whole lane).
inline float tail_max_skipping_nan(const float* data, std::uint64_t i, std::uint64_t len, float best, bool& saw_nan) {
  for (; i < len; ++i) {
    if (std::isnan(data[i])) {
      saw_nan = true;
    } else if (data[i] > best) {
      best = data[i];
    }
  }
  return best;
}

inline std::uint64_t tail_first_of(const float* data, std::uint64_t i, std::uint64_t len, float max) {
  for (; i < len; ++i) {
    if (data[i] == max) return i;
  }
  return argmax_contiguous(data, len);
}

std::uint64_t argmax_contiguous_avx2(const float* data, std::uint64_t len);
// The same with 64-byte vectors, for a processor with AVX-512.
std::uint64_t argmax_contiguous_avx512(const float* data, std::uint64_t len);
// Falls back to exp_sum for a lane holding a NaN or an infinite maximum, whose NaN results the
// scalar rule gives.
ExpSum exp_sum_avx2(float* data, std::uint64_t len, bool store);
// x -> x / divisor over a contiguous lane.
void divide_avx2(float* data, std::uint64_t len, float divisor);

}  // namespace generator::logits_lanes
