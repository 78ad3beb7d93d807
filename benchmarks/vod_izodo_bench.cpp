// Array utilities: einsum (f32 with the zero-guarded product and its fixed fold order, and
// i8 operands accumulated in i32), reduce_axes, pad_array and a rank-4 strided offset walk.
// benchmarks/vod_izodo_baseline.py times numpy and torch on the same data and prints the
// ratios; the offset walk runs beside a plain nested loop here.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/nd_array.h"
#include "vod-izodo/einsum_contractions.h"
#include "vod-izodo/indexer.h"
#include "vod-izodo/pad.h"
#include "vod-izodo/reduce_axes.h"

namespace {

using namespace vod_izodo;

// The data every benchmark and its Python baseline use: element i of a row-major array.
float f32_value(size_t i) { return static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 256.0F; }
int8_t i8_value(size_t i) { return static_cast<int8_t>(static_cast<int64_t>((i * 7919) % 255) - 127); }

template <class T, class Value>
base::NdArray<T> make_array(base::SizeList shape, Value value) {
  base::NdArray<T> array = base::NdArray<T>::for_overwrite(shape).value();
  for (size_t i = 0; i < array.size(); ++i) array.elements()[i] = value(i);
  return array;
}

// Runs `body` on range(1) threads (0: every core).
template <class Body>
void on_threads(benchmark::State& state, Body body) {
  const int threads = static_cast<int>(state.range(1));
  tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
  arena.execute([&] {
    for (auto _ : state) body();
  });
}

// "ij,jk->ik" over n x n operands.
void BM_EinsumF32(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const base::NdArray<float> a = make_array<float>({n, n}, f32_value);
  const base::NdArray<float> b = make_array<float>({n, n}, f32_value);
  on_threads(state, [&] {
    auto product = einsum_fold<float>(Einsum<float, float>::make(EinsumOperand<float>::make(a.view(), {0, 1}),
                                                                 EinsumOperand<float>::make(b.view(), {1, 2}), {0, 2}),
                                      ReduceMode::Add);
    benchmark::DoNotOptimize(product->elements().data());
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * n * n));
}

void BM_EinsumI8ToI32(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const base::NdArray<int8_t> a = make_array<int8_t>({n, n}, i8_value);
  const base::NdArray<int8_t> b = make_array<int8_t>({n, n}, i8_value);
  on_threads(state, [&] {
    auto product = einsum<int32_t>(Einsum<int8_t, int8_t>::make(EinsumOperand<int8_t>::make(a.view(), {0, 1}),
                                                                EinsumOperand<int8_t>::make(b.view(), {1, 2}), {0, 2}),
                                   ZeroPointMac{});
    benchmark::DoNotOptimize(product->elements().data());
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * n * n));
}

// Sum of a [2048, 2048] f32 array over axis range(0).
void BM_ReduceAxes(benchmark::State& state) {
  const base::NdArray<float> x = make_array<float>({2048, 2048}, f32_value);
  const std::array<size_t, 1> axis{static_cast<size_t>(state.range(0))};
  for (auto _ : state) {
    auto sums = reduce_axes(x.view(), axis, 0.0F, [](float a, float b) { return a + b; });
    benchmark::DoNotOptimize(sums.elements().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}

// A [8, 64, 128, 128] f32 array padded by 2 on both ends of the last two axes.
void BM_PadArray(benchmark::State& state) {
  const base::NdArray<float> x = make_array<float>({8, 64, 128, 128}, f32_value);
  const std::array<PadPair, 4> padding{PadPair{0, 0}, PadPair{0, 0}, PadPair{2, 2}, PadPair{2, 2}};
  for (auto _ : state) {
    auto padded = pad_array<float>(x.view(), padding, 0.0F);
    benchmark::DoNotOptimize(padded->elements().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}

// A rank-4 strided layout, [32, 64, 48, 40] with a gap after every row and plane, read
// element by element: by the fixed-rank walk, by the boxed walk and by a plain nested loop.
constexpr std::array<size_t, 4> kWalkShape{32, 64, 48, 40};
constexpr std::array<ptrdiff_t, 4> kWalkStrides{65536, 1024, 20, 1};
constexpr size_t kWalkElements = 32 * 64 * 48 * 40;

const std::vector<float>& walk_data() {
  static const std::vector<float> data = [] {
    std::vector<float> values(32 * 65536);
    for (size_t i = 0; i < values.size(); ++i) values[i] = f32_value(i);
    return values;
  }();
  return data;
}

void BM_OffsetWalkRank4(benchmark::State& state) {
  const float* data = walk_data().data();
  for (auto _ : state) {
    float sum = 0;
    FixedRankIndexer<4> walk(0, kWalkShape, kWalkStrides);
    while (const std::optional<ptrdiff_t> offset = walk.next()) sum += data[*offset];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWalkElements));
}

void BM_BoxedOffsetWalkRank4(benchmark::State& state) {
  const float* data = walk_data().data();
  for (auto _ : state) {
    float sum = 0;
    const BoxedOffsets walk = boxed_indexer(kWalkShape, kWalkStrides);
    while (const std::optional<ptrdiff_t> offset = walk->next()) sum += data[*offset];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWalkElements));
}

void BM_NestedLoopRank4(benchmark::State& state) {
  const float* data = walk_data().data();
  for (auto _ : state) {
    float sum = 0;
    for (size_t i = 0; i < kWalkShape[0]; ++i) {
      for (size_t j = 0; j < kWalkShape[1]; ++j) {
        for (size_t k = 0; k < kWalkShape[2]; ++k) {
          const float* row = data + i * kWalkStrides[0] + j * kWalkStrides[1] + k * kWalkStrides[2];
          for (size_t l = 0; l < kWalkShape[3]; ++l) sum += row[l * kWalkStrides[3]];
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kWalkElements));
}

BENCHMARK(BM_EinsumF32)->Args({256, 0})->Args({256, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EinsumI8ToI32)->Args({256, 0})->Args({256, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReduceAxes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PadArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OffsetWalkRank4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoxedOffsetWalkRank4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedLoopRank4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
