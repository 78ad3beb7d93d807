// Every one of the 2^32 f32 bit patterns through f32_to_f8_e4m3, f32_to_f8_e5m2,
// f32_to_bf16_saturating and f32_to_f16, each compared with an independent reference (the
// nearest decoded code by search, ties to even, then the saturation rule; the processor's
// F16C conversion for f16). Prints the mismatch counts and exits non-zero on any mismatch.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "npu-ir-common/tests/narrow_float_reference.h"

int main() {
  using narrow_float_reference::Mismatches;
  const narrow_float_reference::Narrowings reference;
  const bool with_f16 = narrow_float_reference::processor_has_f16c();
  constexpr uint64_t kPatterns = uint64_t{1} << 32;

  const auto start = std::chrono::steady_clock::now();
  const Mismatches mismatches = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, kPatterns, uint64_t{1} << 16), Mismatches{},
      [&](const tbb::blocked_range<uint64_t>& range, Mismatches found) {
        for (uint64_t bits = range.begin(); bits != range.end(); ++bits) {
          narrow_float_reference::compare_pattern(reference, static_cast<uint32_t>(bits), with_f16, found);
        }
        return found;
      },
      [](Mismatches left, const Mismatches& right) {
        left.merge(right);
        return left;
      });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("float sweep: %llu f32 patterns in %.1f s\n", static_cast<unsigned long long>(kPatterns), seconds);
  for (int i = 0; i < 4; ++i) {
    if (i == 3 && !with_f16) {
      std::printf("  %-24s not compared (the processor has no F16C)\n", Mismatches::kNames[i]);
      continue;
    }
    std::printf("  %-24s %llu mismatches", Mismatches::kNames[i], static_cast<unsigned long long>(mismatches.count[i]));
    if (mismatches.count[i] != 0) std::printf(", first at f32 bits 0x%08x", mismatches.first[i]);
    std::printf("\n");
  }
  return mismatches.total() == 0 ? 0 : 1;
}
