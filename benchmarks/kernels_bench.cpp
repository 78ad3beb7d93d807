// The host executor's data movers on 16M elements: the f32 -> bf16 cast (a fresh output buffer
// each call, as the kernel makes one) on one thread and on every core, beside a memcpy of the
// input's bytes; the gather of rows (axis 0) and of columns (axis 1); and the concatenation of
// two halves along rows and along columns (a fresh output each call) on one thread and on
// every core.
// benchmarks/kernels_baseline.py runs torch `.to` on the same threads, numpy.take and
// numpy.concatenate on the same data.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstring>
#include <string>
#include <vector>

#include "npu-executor-common/kernels/cast.h"
#include "npu-executor-common/kernels/concatenation.h"
#include "npu-executor-common/kernels/gather.h"
#include "npu-ir-common/buffer/host_vec.h"

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

constexpr size_t kElements = size_t{1} << 24;

// Element i, as the baseline computes it.
std::vector<float> values(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 7.0F;
  return v;
}

// Index i of a gather over an axis of `size`, as the baseline computes it.
std::vector<int64_t> picks(size_t count, size_t size) {
  std::vector<int64_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<int64_t>((i * 104729) % size);
  return v;
}

// A tensor over a copy of `data` on huge pages, where the runtime's own large buffers and
// numpy's large arrays (the baselines' data) lie.
template <class T>
TensorLike tensor(std::vector<uint64_t> sizes, ElementKind kind, const std::vector<T>& data) {
  TensorLike t(npu_ir_common::UnlabeledShape{std::move(sizes)}, kind);
  t.buffer = IrBuffer::from_vec(npu_ir_common::HostVec<T>(data.begin(), data.end()));
  return t;
}

// The benchmark loop inside an arena of `threads` workers, 0 for every core.
template <class Body>
void on_threads(benchmark::State& state, int threads, Body body) {
  tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
  arena.execute([&] {
    for (auto _ : state) body();
  });
}

void cast_f32_to_bf16(benchmark::State& state, int threads) {
  const TensorLike input = tensor({kElements}, ElementKind::Float32, values(kElements));
  const TensorLike output(npu_ir_common::UnlabeledShape{{kElements}}, ElementKind::Bfloat16);
  on_threads(state, threads, [&] {
    const IrBuffer result = npu_executor_common::cast_into(input, output).value();
    benchmark::DoNotOptimize(result.as_slice().data());
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 6));
}

void memcpy_f32(benchmark::State& state) {
  const std::vector<float> input = values(kElements);
  std::vector<float> output(kElements);
  for (auto _ : state) {
    std::memcpy(output.data(), input.data(), kElements * sizeof(float));
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 8));
}

// Gathers [rows, columns] f32 along `axis` into 16M output elements.
void gather_f32(benchmark::State& state, uint64_t rows, uint64_t columns, uint64_t axis) {
  const uint64_t size = axis == 0 ? rows : columns;
  const uint64_t count = kElements / (axis == 0 ? columns : rows);
  TensorLikeMap map;
  map.insert(TensorIndex{0}, tensor({rows, columns}, ElementKind::Float32, values(rows * columns)));
  map.insert(TensorIndex{1}, tensor({count}, ElementKind::RawInt64, picks(count, size)));
  const std::vector<uint64_t> out =
      axis == 0 ? std::vector<uint64_t>{count, columns} : std::vector<uint64_t>{rows, count};
  map.insert(TensorIndex{2}, TensorLike(npu_ir_common::UnlabeledShape{out}, ElementKind::Float32));
  for (auto _ : state) {
    const IrBuffer result = npu_executor_common::calculate_gather(TensorIndex{0}, TensorIndex{1}, TensorIndex{2},
                                                                  std::nullopt, axis, 1, map)
                                .value();
    benchmark::DoNotOptimize(result.as_slice().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 4));
}

// Two f32 halves of [rows, columns] each joined along `axis` into 16M elements on `threads`
// (0: every core); the second half holds the values after the first's.
void concat_f32(benchmark::State& state, uint64_t rows, uint64_t columns, uint8_t axis, int threads) {
  const std::vector<float> all = values(kElements);
  const auto half = static_cast<std::ptrdiff_t>(kElements / 2);
  const std::vector<TensorLike> halves = {
      tensor({rows, columns}, ElementKind::Float32, std::vector<float>(all.begin(), all.begin() + half)),
      tensor({rows, columns}, ElementKind::Float32, std::vector<float>(all.begin() + half, all.end()))};
  const npu_ir_common::Shape out = npu_ir_common::UnlabeledShape{axis == 0 ? std::vector<uint64_t>{2 * rows, columns}
                                                                           : std::vector<uint64_t>{rows, 2 * columns}};
  on_threads(state, threads, [&] {
    const TensorLike result =
        npu_executor_common::calculate_concatenation(halves, out, ElementKind::Float32, axis).value();
    benchmark::DoNotOptimize(result.buffer.as_slice().data());
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 8));
}

}  // namespace

int main(int argc, char** argv) {
  for (const int threads : {1, 0}) {
    const std::string name = threads == 1 ? "cast_f32_to_bf16/16M/threads:1" : "cast_f32_to_bf16/16M/threads:all";
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
      cast_f32_to_bf16(state, threads);
    })->UseRealTime();
  }
  benchmark::RegisterBenchmark("memcpy_f32/16M", memcpy_f32)->UseRealTime();
  benchmark::RegisterBenchmark("gather_rows_f32/16M", [](benchmark::State& state) {
    gather_f32(state, 4096, 256, 0);
  })->UseRealTime();
  benchmark::RegisterBenchmark("gather_columns_f32/16M", [](benchmark::State& state) {
    gather_f32(state, 2048, 512, 1);
  })->UseRealTime();
  for (const int threads : {1, 0}) {
    const std::string suffix = threads == 1 ? "/16M/threads:1" : "/16M/threads:all";
    benchmark::RegisterBenchmark(("concat_rows_f32" + suffix).c_str(), [=](benchmark::State& state) {
      concat_f32(state, 2048, 4096, 0, threads);
    })->UseRealTime();
    benchmark::RegisterBenchmark(("concat_columns_f32" + suffix).c_str(), [=](benchmark::State& state) {
      concat_f32(state, 4096, 2048, 1, threads);
    })->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
