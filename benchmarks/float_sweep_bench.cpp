// Every one of the 2^32 f32 bit patterns through f32_to_f8_e4m3, f32_to_f8_e5m2,
// f32_to_bf16_saturating and f32_to_f16, each compared with an independent reference (the
// nearest decoded code by search, ties to even, then the saturation rule; the processor's
// F16C conversion for f16), and through the commit unit's two bf16 narrowings, compared with
// their rules written out step by step. Prints the mismatch counts and exits non-zero on any
// mismatch.
// Under VELMORA_BENCH_QUICK=1 (`scripts/bench --quick`) every 4099th pattern is compared.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "npu-alu/bf16_rounding.h"
#include "npu-ir-common/tests/narrow_float_reference.h"

namespace {

// The commit narrowing by its rules: a NaN is 0x7FC0; a subnormal the zero of its sign; else
// the upper half, plus one when bit 15 is set with any of bits 0 to 14 or bit 16.
uint16_t commit_bf16(uint32_t x) {
  const uint32_t exponent = (x >> 23) & 0xFF;
  const uint32_t mantissa = x & 0x7FFFFF;
  if (exponent == 0xFF && mantissa != 0) return 0x7FC0;
  if (exponent == 0 && mantissa != 0) return static_cast<uint16_t>((x >> 16) & 0x8000);
  const bool up = (x & 0x8000) != 0 && ((x & 0x7FFF) != 0 || (x & 0x10000) != 0);
  return static_cast<uint16_t>((x >> 16) + (up ? 1 : 0));
}

// The ReLU form: NaN, then any set sign bit, then a positive subnormal, then the rounding.
uint16_t commit_bf16_relu(uint32_t x) {
  const uint32_t exponent = (x >> 23) & 0xFF;
  const uint32_t mantissa = x & 0x7FFFFF;
  if (exponent == 0xFF && mantissa != 0) return 0x7FC0;
  if ((x & 0x80000000) != 0) return 0;
  if (exponent == 0 && mantissa != 0) return 0;
  return commit_bf16(x);
}

struct CommitMismatches {
  uint64_t count[2] = {};
  uint32_t first[2] = {};
  void note(int which, uint32_t bits) {
    if (count[which]++ == 0) first[which] = bits;
  }
  // The ranges are joined in order, so this side's first mismatch comes first.
  void merge(const CommitMismatches& other) {
    for (int i = 0; i < 2; ++i) {
      if (other.count[i] != 0 && count[i] == 0) first[i] = other.first[i];
      count[i] += other.count[i];
    }
  }
};

}  // namespace

int main() {
  using narrow_float_reference::Mismatches;
  const narrow_float_reference::Narrowings reference;
  const bool with_f16 = narrow_float_reference::processor_has_f16c();
  constexpr uint64_t kPatterns = uint64_t{1} << 32;
  const char* quick = std::getenv("VELMORA_BENCH_QUICK");
  const uint64_t step = quick != nullptr && std::string_view(quick) == "1" ? 4099 : 1;
  const uint64_t compared = (kPatterns + step - 1) / step;

  const auto start = std::chrono::steady_clock::now();
  struct Found {
    Mismatches narrowings;
    CommitMismatches commit;
  };
  const Found found_all = tbb::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, compared, uint64_t{1} << 16), Found{},
      [&](const tbb::blocked_range<uint64_t>& range, Found found) {
        for (uint64_t i = range.begin(); i != range.end(); ++i) {
          const auto bits = static_cast<uint32_t>(i * step);
          narrow_float_reference::compare_pattern(reference, bits, with_f16, found.narrowings);
          if (npu_alu::bf16_narrow_flushing(bits) != commit_bf16(bits)) found.commit.note(0, bits);
          if (npu_alu::bf16_narrow_flushing_relu(bits) != commit_bf16_relu(bits)) found.commit.note(1, bits);
        }
        return found;
      },
      [](Found left, const Found& right) {
        left.narrowings.merge(right.narrowings);
        left.commit.merge(right.commit);
        return left;
      });
  const Mismatches& mismatches = found_all.narrowings;
  const CommitMismatches& commit = found_all.commit;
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
  constexpr const char* kCommitNames[2] = {"commit f32_to_bf16", "commit f32_to_bf16_relu"};
  for (int i = 0; i < 2; ++i) {
    std::printf("  %-24s %llu mismatches", kCommitNames[i], static_cast<unsigned long long>(commit.count[i]));
    if (commit.count[i] != 0) std::printf(", first at f32 bits 0x%08x", commit.first[i]);
    std::printf("\n");
  }
  return mismatches.total() + commit.count[0] + commit.count[1] == 0 ? 0 : 1;
}
