// Sprinter value types, each row on one thread: Device::parse of 10^6 mixed device texts (CPUs,
// whole chips, "*", single PEs, ranges, white space around them, and refused texts) beside a
// plain std::from_chars loop over the same digit runs; and an allocate/free cycle of the NPU
// DRAM allocator holding 10^4 blocks, whose first fit is a hole in the middle, beside a plain
// loop that walks the same std::map to the same gap, inserts there and erases again. Figures:
// seconds per text (per_text) and per cycle (per_cycle). Goals: parse within 2x of the digit
// loop, allocation within 1.2x of the plain walk. Under VELMORA_BENCH_QUICK=1 (`scripts/bench
// --quick`) there are 10^4 texts.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device-runtime/context.h"
#include "sprinter/device/device.h"
#include "sprinter/npu/allocator.h"

namespace {

bool quick() {
  const char* quick = std::getenv("VELMORA_BENCH_QUICK");
  return quick != nullptr && std::string_view(quick) == "1";
}

// The texts, one string each, and the digit runs in them.
struct DeviceTexts {
  std::vector<std::string> texts;
  std::vector<std::string_view> digit_runs;
};

std::string device_text(size_t i) {
  const size_t chip = i % 7;
  const size_t first = i % 5;
  const size_t last = first + i % 3;
  switch (i % 8) {
    case 0: return fmt::format("npu:{}", chip);
    case 1: return fmt::format("npu:{}:{}", chip, first);
    case 2: return fmt::format("npu:{}:{}-{}", chip, first, last);
    case 3: return fmt::format("npu:{}:*", chip);
    case 4: return "cpu";
    case 5: return fmt::format("cpu:{}", i % 300);
    case 6: return fmt::format(" npu:{}:{}-{}\t", chip, first, last);
    default: return fmt::format("npu:{}:{}-{}", chip, last + 1, first);  // refused: an empty range
  }
}

const DeviceTexts& device_texts() {
  static const DeviceTexts texts = [] {
    DeviceTexts out;
    const size_t count = quick() ? 10'000 : 1'000'000;
    out.texts.reserve(count);
    for (size_t i = 0; i < count; ++i) out.texts.push_back(device_text(i));
    for (const std::string& text : out.texts) {
      for (size_t at = 0; at < text.size();) {
        if (text[at] < '0' || text[at] > '9') {
          ++at;
          continue;
        }
        const size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        out.digit_runs.push_back(std::string_view(text).substr(from, at - from));
      }
    }
    return out;
  }();
  return texts;
}

void count_per_item(benchmark::State& state, const char* name, size_t items) {
  state.counters[name] = benchmark::Counter(
      static_cast<double>(items), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DeviceParse(benchmark::State& state) {
  const DeviceTexts& texts = device_texts();
  for (auto _ : state) {
    size_t parsed = 0;
    for (const std::string& text : texts.texts) parsed += sprinter::Device::parse(text).has_value() ? 1 : 0;
    benchmark::DoNotOptimize(parsed);
  }
  count_per_item(state, "per_text", texts.texts.size());
}
BENCHMARK(BM_DeviceParse)->Unit(benchmark::kMillisecond)->Threads(1);

void BM_PlainFromCharsOverTheDigitRuns(benchmark::State& state) {
  const DeviceTexts& texts = device_texts();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const std::string_view run : texts.digit_runs) {
      uint32_t value = 0;
      std::from_chars(run.data(), run.data() + run.size(), value);
      sum += value;
    }
    benchmark::DoNotOptimize(sum);
  }
  count_per_item(state, "per_text", texts.texts.size());
}
BENCHMARK(BM_PlainFromCharsOverTheDigitRuns)->Unit(benchmark::kMillisecond)->Threads(1);

constexpr uint64_t kAlign = 256;
constexpr uint64_t kLiveBlocks = 10'000;
// The block given back before the cycles: its hole is where every cycle's first fit lands.
constexpr uint64_t kHole = kLiveBlocks / 2;

void BM_NpuAllocatorCycle(benchmark::State& state) {
  device_runtime::NpuMemoryLayout layout;
  layout.local_dram_size = 2 * kLiveBlocks * kAlign;
  layout.dram_alignment = kAlign;
  const sprinter::NpuAllocator allocator = sprinter::NpuAllocator::construct(layout);
  for (uint64_t i = 0; i <= kLiveBlocks; ++i) (void)allocator.allocate(kAlign);
  (void)allocator.free(kHole * kAlign);
  for (auto _ : state) {
    const uint64_t address = allocator.allocate(kAlign).value();
    benchmark::DoNotOptimize(allocator.free(address));
  }
  count_per_item(state, "per_cycle", 1);
}
BENCHMARK(BM_NpuAllocatorCycle)->Threads(1);

void BM_PlainMapWalkCycle(benchmark::State& state) {
  std::map<uint64_t, uint64_t> blocks;
  for (uint64_t i = 0; i <= kLiveBlocks; ++i) blocks.emplace(i * kAlign, (i + 1) * kAlign);
  blocks.erase(kHole * kAlign);
  const uint64_t capacity = 2 * kLiveBlocks * kAlign;
  // Known at run time only, as the allocator's.
  uint64_t align = kAlign;
  benchmark::DoNotOptimize(align);
  for (auto _ : state) {
    uint64_t start = 0;
    auto next = blocks.begin();
    for (; next != blocks.end(); ++next) {
      if (next->first >= start && next->first - start >= align) break;
      start = (next->second + align - 1) / align * align;
    }
    if (start + align > capacity) state.SkipWithError("the plain walk found no gap");
    blocks.emplace_hint(next, start, start + align);
    benchmark::DoNotOptimize(blocks.erase(start));
  }
  count_per_item(state, "per_cycle", 1);
}
BENCHMARK(BM_PlainMapWalkCycle)->Threads(1);

}  // namespace

BENCHMARK_MAIN();
