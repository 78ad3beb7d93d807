#include "generator/kernels/internal/logits_lanes.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "generator/kernels/internal/logits_exp_terms.h"

namespace generator::logits_lanes {

float exp_rounded(float x) {
  if (std::isnan(x)) return x;
  const double clamped = std::min(std::max(static_cast<double>(x), kExpLowest), kExpHighest);
  const double shifted = clamped * kLog2e + kRoundingShift;
  const double k = shifted - kRoundingShift;
  double r = clamped - k * kLn2High;
  r = r - k * kLn2Low;
  double p = kExpTaylor[0];
  for (std::size_t i = 1; i < kExpTaylor.size(); ++i) p = p * r + kExpTaylor[i];
  const auto integer_k = std::bit_cast<std::int64_t>(shifted) - std::bit_cast<std::int64_t>(kRoundingShift);
  const double result = p * std::bit_cast<double>(static_cast<std::uint64_t>(integer_k + 1023) << 52);
  // Rounded as the conversion of the vector body rounds, without its undefined scalar form:
  // beyond the largest float by half a unit or more is infinite.
  if (result > static_cast<double>(std::numeric_limits<float>::max())) {
    return result >= 0x1.ffffffp127 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
  }
  return static_cast<float>(result);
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
    const float e = exp_rounded(x - max);
    sum += static_cast<double>(e);
    if (store) x = e;
  }
  return {max, sum};
}

}  // namespace generator::logits_lanes
