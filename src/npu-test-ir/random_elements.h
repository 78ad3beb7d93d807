// The element streams of random input buffers whose bytes are more than a cast of one draw:
// normally distributed 8-bit floats and uniform 4-bit values packed two per byte. Every
// stream draws from the generator it is given, in element order.
#pragma once

#include <cstdint>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-alu/test_rng.h"

namespace npu_test_ir {

// A standard normal sample, drawn in doubles (Marsaglia's polar method).
double standard_normal(npu_alu::TestRng& rng);

// 0 + std_dev * z in 32-bit floats (z a standard normal sample rounded to float), so a
// negative zero product becomes +0. A std_dev that is not finite stops with BadVariance.
float normal_sample(npu_alu::TestRng& rng, float std_dev);

// The most draws one E5M2 element may take before the stream gives up.
inline constexpr uint32_t kMaxE5m2Draws = 1024;

// n E5M2 codes of normal samples; samples beyond the format's range (infinite codes) are
// drawn again, and an element still out of range after kMaxE5m2Draws draws is an error.
base::Result<std::vector<uint8_t>, base::Report> normal_f8_e5m2_bytes(npu_alu::TestRng& rng, float std_dev, uint64_t n);
// n E4M3 codes of normal samples, saturating at +-448.
std::vector<uint8_t> normal_f8_e4m3_bytes(npu_alu::TestRng& rng, float std_dev, uint64_t n);
// ceil(m / 2) bytes of m uniform 4-bit values, the first of each pair in the low half; the
// high half of an odd last byte is 0.
std::vector<uint8_t> random_int4_bytes(npu_alu::TestRng& rng, uint64_t m);

}  // namespace npu_test_ir
