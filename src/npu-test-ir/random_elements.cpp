/*
 * Turns raw generator words into normal samples and packed small elements. The 8-bit float streams
 * both go through normal_sample, which scales standard_normal, and reject codes they must not
 * emit. Rejection makes the number of words used per element vary, except in the 4-bit stream,
 * which takes one draw per value.
 */
#include "npu-test-ir/random_elements.h"

#include <fmt/format.h>

#include <cmath>

#include "base/float_text.h"
#include "base/panic.h"
#include "npu-ir-common/element/scalar_float8.h"

namespace npu_test_ir {

double standard_normal(npu_alu::TestRng& rng) {
  // The top 53 bits times 2^-52 lie in [0, 2), so the result lies in [-1, 1); a word of 2^63 gives
  // exactly 0.
  const auto uniform = [&] { return static_cast<double>(rng.next_u64() >> 11) * 0x1p-52 - 1.0; };
  for (;;) {
    const double u = uniform();
    const double v = uniform();
    const double s = u * u + v * v;
    // Points outside the unit circle would skew the distribution, and s = 0 would divide by zero.
    // The pair's second sample is dropped, so no state is kept between calls.
    if (s > 0.0 && s < 1.0) return u * std::sqrt(-2.0 * std::log(s) / s);
  }
}

float normal_sample(npu_alu::TestRng& rng, float std_dev) {
  if (!std::isfinite(std_dev)) base::panic_unwrap_err("BadVariance");
  return std_dev * static_cast<float>(standard_normal(rng)) + 0.0f;
}

base::Result<std::vector<uint8_t>, base::Report> normal_f8_e5m2_bytes(npu_alu::TestRng& rng, float std_dev,
                                                                      uint64_t n) {
  std::vector<uint8_t> bytes;
  bytes.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Counted afresh for each element.
    uint32_t draws = 0;
    for (;;) {
      const uint8_t code = npu_ir_common::f32_to_f8_e5m2(normal_sample(rng, std_dev));
      const bool nan = (code & 0x7C) == 0x7C && (code & 0x03) != 0;
      if (!nan && !npu_ir_common::f8_e5m2_is_infinite(code)) {
        bytes.push_back(code);
        break;
      }
      if (++draws == kMaxE5m2Draws) {
        return base::unexpected(
            base::Report(fmt::format("no Float8e5m2 value within range after {} draws with standard deviation {}",
                                     kMaxE5m2Draws, base::float_debug_text(std_dev))));
      }
    }
  }
  return bytes;
}

std::vector<uint8_t> normal_f8_e4m3_bytes(npu_alu::TestRng& rng, float std_dev, uint64_t n) {
  std::vector<uint8_t> bytes;
  bytes.reserve(n);
  while (bytes.size() < n) {
    const float sample = normal_sample(rng, std_dev);
    if (std::isnan(sample)) continue;
    const uint8_t code = npu_ir_common::f32_to_f8_e4m3(sample);
    // 0x7F and 0xFF are the E4M3 NaN codes.
    if ((code & 0x7F) != 0x7F) bytes.push_back(code);
  }
  return bytes;
}

std::vector<uint8_t> random_int4_bytes(npu_alu::TestRng& rng, uint64_t m) {
  std::vector<uint8_t> bytes;
  bytes.reserve(m / 2 + m % 2);
  // With m = 5 the loop fills two bytes and leaves the fifth value to the line after it; m = 0
  // draws nothing.
  for (uint64_t i = 0; i + 1 < m; i += 2) {
    const auto low = static_cast<uint8_t>(rng.next_u32() & 0x0F);
    const auto high = static_cast<uint8_t>(rng.next_u32() & 0x0F);
    bytes.push_back(static_cast<uint8_t>(low | high << 4));
  }
  if (m % 2 != 0) bytes.push_back(static_cast<uint8_t>(rng.next_u32() & 0x0F));
  return bytes;
}

}  // namespace npu_test_ir
