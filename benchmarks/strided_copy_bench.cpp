// Strided copies of 32-bit elements through StridedAxes layouts, beside memcpy of the same
// bytes in the same run: a dense [rows, columns] layout into a dense one, and a dense layout
// into rows padded to a wider pitch (and back).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "npu-ir-common/shape/strided_copy.h"

namespace {

using npu_ir_common::StridedAxes;
using npu_ir_common::StridedAxis;

// Rows of `columns` elements, `pitch` elements apart.
StridedAxes rows(uint64_t count, uint64_t columns, uint64_t pitch) {
  return StridedAxes{{StridedAxis{{}, count, static_cast<int64_t>(pitch)}, StridedAxis{{}, columns, 1}}, 0};
}

// Destinations start 64 bytes into their allocation, so that they do not share their offsets
// modulo the page size with the sources (which would slow every store down).
constexpr size_t kSkew = 16;

std::vector<uint32_t> values(size_t n) {
  std::vector<uint32_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint32_t>(i * 2654435761U);
  return data;
}

void set_bytes(benchmark::State& state, uint64_t elements) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * elements * sizeof(uint32_t)));
}

// range(0) rows of range(1) columns, dense on both sides.
void BM_CopyStridedDense(benchmark::State& state) {
  const auto count = static_cast<uint64_t>(state.range(0));
  const auto columns = static_cast<uint64_t>(state.range(1));
  const std::vector<uint32_t> source = values(count * columns);
  std::vector<uint32_t> destination(source.size() + kSkew);
  for (auto _ : state) {
    auto copied = npu_ir_common::copy_strided<uint32_t>(
        rows(count, columns, columns), source, rows(count, columns, columns), std::span(destination).subspan(kSkew));
    benchmark::DoNotOptimize(copied);
    benchmark::DoNotOptimize(destination.data());
  }
  set_bytes(state, count * columns);
}

// The same rows into rows padded by 24 elements (range(2) = 0), or back out of them (1).
void BM_CopyStridedPaddedRows(benchmark::State& state) {
  const auto count = static_cast<uint64_t>(state.range(0));
  const auto columns = static_cast<uint64_t>(state.range(1));
  const bool unpad = state.range(2) != 0;
  const uint64_t pitch = columns + 24;
  std::vector<uint32_t> dense = values(count * columns + kSkew);
  std::vector<uint32_t> padded = values(count * pitch + kSkew);
  const StridedAxes dense_rows = rows(count, columns, columns);
  const StridedAxes padded_rows = rows(count, columns, pitch);
  for (auto _ : state) {
    auto copied =
        unpad ? npu_ir_common::copy_strided<uint32_t>(padded_rows, padded, dense_rows, std::span(dense).subspan(kSkew))
              : npu_ir_common::copy_strided<uint32_t>(dense_rows, dense, padded_rows, std::span(padded).subspan(kSkew));
    benchmark::DoNotOptimize(copied);
    benchmark::DoNotOptimize(unpad ? dense.data() : padded.data());
  }
  set_bytes(state, count * columns);
}

// memcpy of the bytes the copies move: range(0) * range(1) elements in one call.
void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0) * state.range(1));
  const std::vector<uint32_t> source = values(n);
  std::vector<uint32_t> destination(n + kSkew);
  for (auto _ : state) {
    std::memcpy(destination.data() + kSkew, source.data(), n * sizeof(uint32_t));
    benchmark::DoNotOptimize(destination.data());
  }
  set_bytes(state, n);
}

BENCHMARK(BM_CopyStridedDense)->Args({1024, 1024})->Args({64, 64});
BENCHMARK(BM_CopyStridedPaddedRows)->Args({1024, 1000, 0})->Args({1024, 1000, 1})->Args({64, 60, 0});
BENCHMARK(BM_Memcpy)->Args({1024, 1024})->Args({1024, 1000})->Args({64, 64})->Args({64, 60});

}  // namespace

BENCHMARK_MAIN();
