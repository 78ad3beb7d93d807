// The offsets of 16M index pairs: MultiProduct over two ranges of 4096 indices, each combination
// turned into an offset for a DivisorIndexer of two groups of two axes (divisors 64 and 1, 48
// and 1), through DivisorOffsets along the walk and through DivisorIndexer::offset_of alone,
// beside a plain nested loop computing the same offsets with the same strides and divisors in
// the same run. All sum the offsets, which must agree.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "npu-executor-common/routines/divisor_indexer.h"
#include "npu-executor-common/routines/divisor_walk.h"
#include "npu-executor-common/routines/multi_product.h"

namespace {

using npu_executor_common::DivisorIndexer;
using npu_executor_common::DivisorOffsets;
using npu_executor_common::DivisorWalk;
using npu_executor_common::IndexRange;
using npu_executor_common::MultiProduct;

constexpr uint64_t kRange = 4096;

const std::vector<DivisorIndexer::Group>& groups() {
  static const std::vector<DivisorIndexer::Group> value{{{1 << 20, 1 << 14}, {64, 1}}, {{128, 1}, {48, 1}}};
  return value;
}

int64_t positions(const benchmark::State& state) { return static_cast<int64_t>(state.iterations() * kRange * kRange); }

// Every combination's offset through `offsets.offset_of`.
template <class Offsets>
void walk_offsets(benchmark::State& state, Offsets& offsets) {
  for (auto _ : state) {
    uint64_t sum = 0;
    MultiProduct product({{0, kRange}, {0, kRange}});
    while (const auto indices = product.next()) {
      const auto offset = offsets.offset_of(*indices);
      if (!offset) {
        state.SkipWithError("offset overflow");
        break;
      }
      sum += *offset;
    }
    benchmark::DoNotOptimize(sum);
    state.counters["sum"] = static_cast<double>(sum);
  }
  state.SetItemsProcessed(positions(state));
}

// The walk: the first group's contribution kept while its index stays.
void BM_MultiProductOffsets(benchmark::State& state) {
  const DivisorIndexer indexer = DivisorIndexer::from_groups(groups()).value();
  DivisorOffsets offsets(indexer);
  walk_offsets(state, offsets);
}

// Every offset computed whole.
void BM_MultiProductIndexerOffsets(benchmark::State& state) {
  const DivisorIndexer indexer = DivisorIndexer::from_groups(groups()).value();
  walk_offsets(state, indexer);
}

// The stepped walk: no division per position.
void BM_DivisorWalkOffsets(benchmark::State& state) {
  const DivisorIndexer indexer = DivisorIndexer::from_groups(groups()).value();
  for (auto _ : state) {
    uint64_t sum = 0;
    DivisorWalk walk(indexer, {{0, kRange}, {0, kRange}});
    uint64_t offset = 0;
    while (walk.next(offset)) sum += offset;
    if (walk.error()) state.SkipWithError("offset overflow");
    benchmark::DoNotOptimize(sum);
    state.counters["sum"] = static_cast<double>(sum);
  }
  state.SetItemsProcessed(positions(state));
}

// Baseline: two nested loops, the strides and divisors read from the same lists.
void BM_NestedLoopOffsets(benchmark::State& state) {
  const std::vector<DivisorIndexer::Group>& g = groups();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t i = 0; i < kRange; ++i) {
      const uint64_t outer = i / g[0].divisors[0] * g[0].strides[0] + i % g[0].divisors[0] * g[0].strides[1];
      for (uint64_t j = 0; j < kRange; ++j) {
        sum += outer + j / g[1].divisors[0] * g[1].strides[0] + j % g[1].divisors[0] * g[1].strides[1];
      }
    }
    benchmark::DoNotOptimize(sum);
    state.counters["sum"] = static_cast<double>(sum);
  }
  state.SetItemsProcessed(positions(state));
}

BENCHMARK(BM_NestedLoopOffsets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiProductOffsets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultiProductIndexerOffsets)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DivisorWalkOffsets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
