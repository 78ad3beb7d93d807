#include "vod-izodo/float_environment.h"

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

#include "base/target_clones.h"

namespace vod_izodo {

bool default_float_environment() {
  // Rounding control (bits 13 and 14) at nearest, flush-to-zero (bit 15) and
  // denormals-are-zero (bit 6) off.
  constexpr unsigned kControl = 0x3U << 13 | 1U << 15 | 1U << 6;
  return (_mm_getcsr() & kControl) == 0;
}

VL_CLONED_BODY inline bool all_finite_bytes_body(const std::byte* at, size_t count) {
  // Infinities and NaNs have every exponent bit set.
  constexpr uint32_t kExponent = 0x7f800000;
  // Vectors of 32 bytes: one AVX2 vector, or two of 16 bytes on other processors.
  typedef uint32_t V __attribute__((vector_size(32)));
  constexpr size_t kPerVector = sizeof(V) / sizeof(uint32_t);
  V seen{};
  size_t i = 0;
  for (; i + kPerVector <= count; i += kPerVector) {
    V bits;
    std::memcpy(&bits, at + i * sizeof(uint32_t), sizeof bits);
    seen |= (V)((bits & kExponent) == kExponent);
  }
  for (; i < count; ++i) {
    uint32_t word = 0;
    std::memcpy(&word, at + i * sizeof(uint32_t), sizeof word);
    seen[0] |= (word & kExponent) == kExponent;
  }
  for (size_t k = 0; k < kPerVector; ++k) {
    if (seen[k] != 0) return false;
  }
  return true;
}

bool all_finite_bytes(const std::byte* at, size_t count) {
  return base::avx2_or_baseline([&]() VL_CLONED_BODY { return all_finite_bytes_body(at, count); });
}

bool all_finite(std::span<const float> values) {
  return all_finite_bytes(reinterpret_cast<const std::byte*>(values.data()), values.size());
}

}  // namespace vod_izodo
