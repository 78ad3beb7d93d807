// Every one of the 2^32 f32 bit patterns through f32_to_f8_e4m3, f32_to_f8_e5m2,
// f32_to_bf16_saturating and f32_to_f16, each compared with an independent reference (the
// nearest decoded code by search, ties to even, then the saturation rule; the processor's
// F16C conversion for f16). Prints the mismatch counts and exits non-zero on any mismatch.
// Under VELMORA_BENCH_QUICK=1 (`scripts/bench --quick`) every 4099th pattern is compared.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "npu-ir-common/tests/narrow_float_reference.h"

int main() {
  using narrow_float_reference::Mismatches;
  const narrow_float_reference::Narrowings reference;
  const bool with_f16 = narrow_float_reference::processor_has_f16c();
  constexpr uint64_t kPatterns = uint64_t{1} << 32;
  const char* quick = std::getenv("VELMORA_BENCH_QUICK");
  const uint64_t step = quick != nullptr && std::string_view(quick) == "1" ? 4099 : 1;
  const uint64_t compared = (kPatterns + step - 1) / step;

  const auto start = std::chrono::steady_clock::now();
  const Mismatches mismatches = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, compared, uint64_t{1} << 16), Mismatches{},
      [&](const tbb::blocked_range<uint64_t>& range, Mismatches found) {
        for (uint64_t i = range.begin(); i != range.end(); ++i) {
          narrow_float_reference::compare_pattern(reference, static_cast<uint32_t>(i * step), with_f16, found);
        }
        return found;
      },
      [](Mismatches left, const Mismatches& right) {
        left.merge(right);
        return left;
      });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("float sweep: %llu f32 patterns in %.1f s\n", static_cast<unsigned long long>(compared), seconds);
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
