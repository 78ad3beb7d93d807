// Chunk folds: a flat sequence cut into consecutive chunks of a fixed length (the last one
// may be shorter), each chunk folded into one value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/panic.h"

namespace vod_izodo {

// One value per chunk of `chunk_len` elements: fold(chunk). A zero length stops with
// "assertion failed: size != 0".
template <class T, class Fold>
auto fold_chunks(std::span<const T> sequence, size_t chunk_len, Fold&& fold) {
  if (chunk_len == 0) base::panic_assertion_failed("size != 0");
  std::vector<std::invoke_result_t<Fold&, std::span<const T>>> values;
  values.reserve((sequence.size() + chunk_len - 1) / chunk_len);
  for (size_t first = 0; first < sequence.size(); first += chunk_len) {
    values.push_back(fold(sequence.subspan(first, std::min(chunk_len, sequence.size() - first))));
  }
  return values;
}

// The chip's treatment of single-precision values in its reductions: a subnormal becomes
// the zero of its sign, a NaN the quiet NaN 0x7FC00000.
float flush_f32(float value);

// Minimum and maximum from `init`; the float forms flush every operand and result, put -0
// below +0 and let a NaN win.
std::vector<float> fold_chunk_min(std::span<const float> sequence, size_t chunk_len, float init);
std::vector<float> fold_chunk_max(std::span<const float> sequence, size_t chunk_len, float init);
std::vector<int32_t> fold_chunk_min(std::span<const int32_t> sequence, size_t chunk_len, int32_t init);
std::vector<int32_t> fold_chunk_max(std::span<const int32_t> sequence, size_t chunk_len, int32_t init);
// The exact sum of each chunk, clamped once to the 32-bit range.
std::vector<int32_t> fold_chunk_sum(std::span<const int32_t> sequence, size_t chunk_len);
// Two 4-bit values (one per byte) a byte: the first in the low half, the second in the high
// half (0 when the sequence ends).
std::vector<uint8_t> pack_chunk_int4(std::span<const int8_t> values);

}  // namespace vod_izodo
