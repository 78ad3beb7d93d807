// The byte gather of a vector register-file read over 16 MiB of output: 64 slices of 256 KiB,
// each read through 4-byte elements whose rows of 64 are walked in reverse order, so that every
// byte moves. gather_slice_bytes checks every offset and finds the repeated row pattern;
// beside it in the same run, a plain loop over the same offsets without checks, and memcpy of
// the bytes.
// Figures are bytes of output per second.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "npu-ir/tu_commands/register_file_reads.h"

namespace {

constexpr uint64_t kSlices = 64;
constexpr uint64_t kChunk = uint64_t{256} << 10;
constexpr uint64_t kBytes = kSlices * kChunk;

struct GatherData {
  std::vector<std::byte> input = std::vector<std::byte>(kBytes, std::byte{0x5A});
  std::vector<std::byte> output = std::vector<std::byte>(kBytes);
  std::vector<int64_t> sources;
  std::vector<int64_t> destinations;

  GatherData() {
    constexpr uint64_t kRow = 64 * 4;
    for (uint64_t row = 0; row < kChunk / kRow; ++row) {
      for (uint64_t element = 0; element < 64; ++element) {
        for (uint64_t byte = 0; byte < 4; ++byte) {
          sources.push_back(static_cast<int64_t>(row * kRow + (63 - element) * 4 + byte));
          destinations.push_back(static_cast<int64_t>(row * kRow + element * 4 + byte));
        }
      }
    }
  }
};

GatherData& data() {
  static GatherData gather;
  return gather;
}

void finish(benchmark::State& state) {
  benchmark::DoNotOptimize(data().output.data());
  benchmark::ClobberMemory();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_GatherSliceBytes(benchmark::State& state) {
  GatherData& gather = data();
  for (auto _ : state) {
    const auto done =
        npu_ir::gather_slice_bytes(gather.input, gather.output, gather.sources, gather.destinations, kSlices);
    if (!done) state.SkipWithError(done.error().message().c_str());
    benchmark::ClobberMemory();
  }
  finish(state);
}

// Baseline: the same offsets walked slice by slice without a check or a clearing.
void BM_PlainOffsetGather(benchmark::State& state) {
  GatherData& gather = data();
  for (auto _ : state) {
    for (uint64_t slice = 0; slice < kSlices; ++slice) {
      const std::byte* from = gather.input.data() + slice * kChunk;
      std::byte* to = gather.output.data() + slice * kChunk;
      for (std::size_t k = 0; k < gather.sources.size(); ++k) to[gather.destinations[k]] = from[gather.sources[k]];
    }
    benchmark::ClobberMemory();
  }
  finish(state);
}

// Baseline: the bytes copied at once.
void BM_MemcpyBytes(benchmark::State& state) {
  GatherData& gather = data();
  for (auto _ : state) {
    std::memcpy(gather.output.data(), gather.input.data(), kBytes);
    benchmark::ClobberMemory();
  }
  finish(state);
}

BENCHMARK(BM_GatherSliceBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainOffsetGather)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
