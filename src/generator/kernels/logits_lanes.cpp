/*
 * Finds a lane's maximum and computes its exponentials with their sum, one element at a time.
 * Exponentials are taken of x - max, which stays at or below 0 for finite elements and so cannot
 * overflow them; exp_sum and argmax_strided read the first element at once and need a lane that is
 * not empty.
 */
#include "generator/kernels/internal/logits_lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "generator/kernels/internal/logits_exp_terms.h"

namespace generator::logits_lanes {

float lane_exp(float x) {
  if (std::isnan(x)) return x;
  x = std::min(std::max(x, kExpLowest), kExpHighest);
  const float shifted = x * kLog2e + kRoundingShift;
  const float k = shifted - kRoundingShift;
  const std::int32_t integer_k = std::bit_cast<std::int32_t>(shifted) - std::bit_cast<std::int32_t>(kRoundingShift);
  float r = x - k * kLn2High;
  r = r - k * kLn2Low;
  float p = kExpPolynomial[0];
  for (std::size_t i = 1; i < kExpPolynomial.size(); ++i) p = p * r + kExpPolynomial[i];
  const float y = p * (r * r) + r + 1.0F;
  // One factor would not do at the ends: k = -150 gives a biased exponent of -23, while the halves
  // -75 and -75 give 52 each.
  const std::int32_t half = integer_k >> 1;
  const float first = std::bit_cast<float>((half + 127) << 23);
  const float second = std::bit_cast<float>((integer_k - half + 127) << 23);
  return y * first * second;
}

std::uint64_t argmax_contiguous(const float* data, std::uint64_t len) {
  std::uint64_t best = len;
  for (std::uint64_t i = 0; i < len; ++i) {
    if (std::isnan(data[i])) continue;
    if (best == len || data[i] > data[best]) best = i;
  }
  return best == len ? 0 : best;
}

std::uint64_t argmax_strided(const float* data, std::uint64_t len, std::int64_t stride) {
  float best = data[0];
  std::uint64_t index = 0;
  for (std::uint64_t i = 1; i < len; ++i) {
    const float x = data[static_cast<std::int64_t>(i) * stride];
    // Equal and unordered values both move the index: {2, 2} gives 1 and {5, NaN, 2} gives 2. The
    // test needs `best` from before its update below.
    if (!(best > x)) index = i;
    best = best > x ? best : x;
  }
  return index;
}

ExpSum exp_sum(float* data, std::uint64_t len, std::int64_t stride, bool store) {
  float max = data[0];
  for (std::uint64_t i = 1; i < len; ++i) {
    const float x = data[static_cast<std::int64_t>(i) * stride];
    max = max > x ? max : x;
  }
  double sum = 0;
  for (std::uint64_t i = 0; i < len; ++i) {
    float& x = data[static_cast<std::int64_t>(i) * stride];
    const float e = lane_exp(x - max);
    sum += static_cast<double>(e);
    if (store) x = e;
  }
  return {max, sum};
}

}  // namespace generator::logits_lanes
