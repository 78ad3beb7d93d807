// The narrowings against independent references over a strided subset of all f32 patterns
// and every pattern near a rounding boundary; the full sweep is benchmarks/float_sweep_bench.
#include <gtest/gtest.h>

#include <cstdint>

#include "npu-ir-common/tests/narrow_float_reference.h"

namespace npu_ir_common {
namespace {

using narrow_float_reference::Mismatches;

void expect_no_mismatch(const Mismatches& mismatches) {
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(mismatches.count[i], 0U) << Mismatches::kNames[i] << " differs first at f32 bits 0x" << std::hex
                                       << mismatches.first[i];
  }
}

TEST(NarrowFloatSweep, StridedPatternsAndBoundaries) {
  const narrow_float_reference::Narrowings reference;
  const bool with_f16 = narrow_float_reference::processor_has_f16c();
  Mismatches mismatches;
  for (uint64_t bits = 0; bits <= UINT32_MAX; bits += 4099) {
    narrow_float_reference::compare_pattern(reference, static_cast<uint32_t>(bits), with_f16, mismatches);
  }
  for (const uint32_t bits : narrow_float_reference::boundary_patterns()) {
    narrow_float_reference::compare_pattern(reference, bits, with_f16, mismatches);
  }
  expect_no_mismatch(mismatches);
  if (!with_f16) GTEST_SKIP() << "no F16C: f32_to_f16 was not compared";
}

}  // namespace
}  // namespace npu_ir_common
