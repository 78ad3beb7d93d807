/*
 * Fills mask inputs with random zeros and ones from a caller's generator. Independent masks are
 * plain runs of random bits. Chunked masks are checked for size first, then built chunk by chunk
 * in one vector, where a chunk lacking either value is cut off and redrawn. The generator advances
 * by a varying number of words.
 */
#include "npu-test-ir/mask_values.h"

#include <fmt/format.h>

#include <algorithm>

namespace npu_test_ir {

namespace {

int32_t random_bit(npu_alu::TestRng& rng) {
  uint32_t word = rng.next_u32();
  while ((word & (uint32_t{1} << 30)) != 0) word = rng.next_u32();
  return static_cast<int32_t>(word >> 31);
}

}  // namespace

std::vector<int32_t> random_bit_values(uint64_t n, npu_alu::TestRng& rng) {
  std::vector<int32_t> values;
  values.reserve(n);
  for (uint64_t i = 0; i < n; ++i) values.push_back(random_bit(rng));
  return values;
}

base::Result<std::vector<int32_t>, base::Report> mask_values(uint64_t count, std::optional<uint64_t> chunk_size,
                                                             bool independent, npu_alu::TestRng& rng) {
  if (independent) return random_bit_values(count, rng);
  // With no chunk size, a count of 0 gives chunk 0, which the next check refuses before the modulo
  // could divide by zero.
  const uint64_t chunk = chunk_size.value_or(count);
  if (chunk < 2) {
    return base::unexpected(base::Report(
        fmt::format("chunk_size {} of a mask of {} values is below 2: a chunk must hold both 0 and 1", chunk, count)));
  }
  if (count % chunk != 0) {
    return base::unexpected(
        base::Report(fmt::format("total buffer length {} should be divided by chunk_size {}", count, chunk)));
  }
  std::vector<int32_t> values;
  values.reserve(count);
  for (uint64_t first = 0; first < count; first += chunk) {
    for (;;) {
      for (uint64_t i = 0; i < chunk; ++i) values.push_back(random_bit(rng));
      const auto drawn = values.begin() + static_cast<std::ptrdiff_t>(first);
      if (std::find(drawn, values.end(), 0) != values.end() && std::find(drawn, values.end(), 1) != values.end()) {
        break;
      }
      // Only the failed chunk goes; finished chunks before `first` stay.
      values.resize(first);
    }
  }
  return values;
}

}  // namespace npu_test_ir
