/*
 * Folds each chunk of a flat sequence to a minimum, a maximum, a clamped sum or a packed byte. The
 * public functions hand a per-chunk step to fold_chunks, which does the cutting and collects the
 * results, so no state passes between chunks. Float extremes flush their values around each step;
 * integer extremes use plain comparisons.
 */
#include "vod-izodo/chunk_fold.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

namespace vod_izodo {

namespace {

constexpr uint32_t kQuietNan = 0x7FC00000;

enum class Extreme { Min, Max };

// One step of the flushed float minimum or maximum.
template <Extreme E>
float flushed_step(float acc, float element) {
  const float a = flush_f32(acc);
  const float b = flush_f32(element);
  // A NaN accumulator makes each later step NaN too, so one NaN decides the whole chunk.
  if (std::isnan(a) || std::isnan(b)) return std::bit_cast<float>(kQuietNan);
  const bool a_first = E == Extreme::Min ? a < b : a > b;
  if (a_first) return a;
  // With a smaller or larger value already returned, unequal here means that b wins. For equal
  // values, Min keeps a = -0 against b = +0, and Max keeps a = +0 against b = -0.
  if (a != b) return b;
  // Equal values differ at most in the sign of zero: -0 is the smaller.
  return std::signbit(a) == (E == Extreme::Min) && std::signbit(b) != std::signbit(a) ? a : b;
}

template <Extreme E>
std::vector<float> fold_flushed(std::span<const float> sequence, size_t chunk_len, float init) {
  return fold_chunks(sequence, chunk_len, [init](std::span<const float> chunk) {
    // Every chunk starts again from init. An empty sequence has no chunks and gives an empty
    // result, not init.
    float acc = init;
    for (const float element : chunk) acc = flush_f32(flushed_step<E>(acc, element));
    return acc;
  });
}

template <class Pick>
std::vector<int32_t> fold_picked(std::span<const int32_t> sequence, size_t chunk_len, int32_t init, Pick pick) {
  return fold_chunks(sequence, chunk_len, [&](std::span<const int32_t> chunk) {
    return std::accumulate(chunk.begin(), chunk.end(), init, pick);
  });
}

}  // namespace

float flush_f32(float value) {
  if (std::isnan(value)) return std::bit_cast<float>(kQuietNan);
  // Keeps the sign, since the extremes order -0 below +0.
  if (std::fpclassify(value) == FP_SUBNORMAL) return std::copysign(0.0F, value);
  return value;
}

std::vector<float> fold_chunk_min(std::span<const float> sequence, size_t chunk_len, float init) {
  return fold_flushed<Extreme::Min>(sequence, chunk_len, init);
}

std::vector<float> fold_chunk_max(std::span<const float> sequence, size_t chunk_len, float init) {
  return fold_flushed<Extreme::Max>(sequence, chunk_len, init);
}

std::vector<int32_t> fold_chunk_min(std::span<const int32_t> sequence, size_t chunk_len, int32_t init) {
  return fold_picked(sequence, chunk_len, init, [](int32_t a, int32_t b) { return std::min(a, b); });
}

std::vector<int32_t> fold_chunk_max(std::span<const int32_t> sequence, size_t chunk_len, int32_t init) {
  return fold_picked(sequence, chunk_len, init, [](int32_t a, int32_t b) { return std::max(a, b); });
}

std::vector<int32_t> fold_chunk_sum(std::span<const int32_t> sequence, size_t chunk_len) {
  return fold_chunks(sequence, chunk_len, [](std::span<const int32_t> chunk) {
    // The 64-bit total lets a sum leave the 32-bit range and return before the clamp: INT_MAX, 1,
    // -1 gives INT_MAX.
    const int64_t total = std::accumulate(chunk.begin(), chunk.end(), int64_t{0});
    return static_cast<int32_t>(
        std::clamp<int64_t>(total, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  });
}

std::vector<uint8_t> pack_chunk_int4(std::span<const int8_t> values) {
  return fold_chunks(values, 2, [](std::span<const int8_t> pair) {
    // The mask removes the sign extension of a negative value: -1 is 0xFF and becomes 0x0F, so the
    // pair (-1, 2) packs to 0x2F.
    const auto low = static_cast<uint8_t>(pair[0] & 0x0F);
    const auto high = static_cast<uint8_t>(pair.size() > 1 ? (pair[1] & 0x0F) << 4 : 0);
    return static_cast<uint8_t>(low | high);
  });
}

}  // namespace vod_izodo
