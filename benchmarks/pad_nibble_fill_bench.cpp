// The pad fill of a fetch sequencer's output over 64 Mi 4-bit positions (32 MiB): rows of 64
// positions in 16 rows on 8 lanes, padded in the head, the second-to-last and the last row.
// fill_pad_nibbles walks them; fill_pad_nibble decides each position on its own, and again
// through the cursor of the call sequence; beside them in the same run, a plain loop that
// writes every position's 4 bits with the same masks, and memset of the bytes. Figures are
// bytes of output per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "npu-ir/tu_commands/pad_nibble_fill.h"

namespace {

using npu_ir::PadNibbleFill;

constexpr uint64_t kPositions = uint64_t{64} << 20;

PadNibbleFill fill() {
  PadNibbleFill value;
  value.row_period = 64;
  value.row_count = 16;
  value.row_length = 64;
  value.lane_period = 1;
  value.lane_count = 8;
  value.head_limit = 8;
  value.head_lane_zero_only = true;
  value.tail_limit = 56;
  value.last_row_limits = {48, 48, 40, 40, 32, 32, 24, 24};
  value.pad_pattern = 0x9A9A9A9A;
  return value;
}

std::vector<uint8_t>& output() {
  static std::vector<uint8_t> bytes(kPositions / 2, 0x11);
  return bytes;
}

void finish(benchmark::State& state) {
  benchmark::DoNotOptimize(output().data());
  benchmark::ClobberMemory();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kPositions / 2)));
}

void BM_FillPadNibbles(benchmark::State& state) {
  const PadNibbleFill parameters = fill();
  for (auto _ : state) {
    npu_ir::fill_pad_nibbles(parameters, 0, kPositions, output());
    benchmark::ClobberMemory();
  }
  finish(state);
}

void BM_FillPadNibbleEach(benchmark::State& state) {
  const PadNibbleFill parameters = fill();
  for (auto _ : state) {
    const std::span<uint8_t> bytes = output();
    for (uint64_t p = 0; p < kPositions; ++p) npu_ir::fill_pad_nibble(parameters, p, bytes);
    benchmark::ClobberMemory();
  }
  finish(state);
}

// The per-position step through the cursor of the call sequence, as a command's fill calls it.
void BM_FillPadNibbleCursor(benchmark::State& state) {
  const PadNibbleFill parameters = fill();
  for (auto _ : state) {
    const std::span<uint8_t> bytes = output();
    npu_ir::PadNibbleCursor cursor(parameters);
    for (uint64_t p = 0; p < kPositions; ++p) npu_ir::fill_pad_nibble(cursor, p, bytes);
    benchmark::ClobberMemory();
  }
  finish(state);
}

// Baseline: every position's 4 bits of the pattern written through the same masks.
void BM_PlainNibbleLoop(benchmark::State& state) {
  const uint32_t pattern = fill().pad_pattern;
  for (auto _ : state) {
    uint8_t* bytes = output().data();
    for (uint64_t p = 0; p < kPositions; ++p) {
      const auto nibble = static_cast<uint8_t>((pattern >> (4 * (p % 8))) & 0xF);
      uint8_t& byte = bytes[p / 2];
      byte = p % 2 == 0 ? static_cast<uint8_t>((byte & 0xF0) | nibble)
                        : static_cast<uint8_t>((byte & 0x0F) | (nibble << 4));
    }
    benchmark::ClobberMemory();
  }
  finish(state);
}

// Baseline: the bytes set at once.
void BM_MemsetBytes(benchmark::State& state) {
  for (auto _ : state) {
    std::memset(output().data(), 0x9A, output().size());
    benchmark::ClobberMemory();
  }
  finish(state);
}

BENCHMARK(BM_FillPadNibbles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillPadNibbleEach)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillPadNibbleCursor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainNibbleLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemsetBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
