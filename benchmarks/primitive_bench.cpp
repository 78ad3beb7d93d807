// Primitive operator kernels on 16M elements: Reduce (Add) of a [4096, 4096] f32 matrix over its
// rows (axis 1) and over its columns (axis 0), Where of two f32 vectors under a Bool
// condition, and GatherElements of a [4096, 4096] f32 matrix along axis 1 with i64 indices.
// benchmarks/primitive_baseline.py runs numpy.sum, numpy.where and numpy.take_along_axis on the
// same data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "npu-executor-common/primitive/primitive_kernels.h"

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

constexpr uint64_t kSide = 4096;
constexpr uint64_t kElements = kSide * kSide;

// Element i, as the baseline computes it.
std::vector<float> values(size_t count) {
  std::vector<float> v(count);
  // The remainder lies in 0..2000, and the cast to signed comes before the subtraction because an
  // unsigned one would wrap below 1000. Element 0 is -1000/7; element 1 has 7919 % 2001 = 1916, so
  // it is 916/7.
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 7.0F;
  return v;
}

// T is deduced from the data alone, so the caller keeps it in step with kind (uint8_t for Bool,
// int64_t for RawInt64) and passes as many elements as the sizes multiply to.
template <class T>
TensorLike tensor(std::vector<uint64_t> sizes, ElementKind kind, std::vector<T> data) {
  TensorLike t(npu_ir_common::UnlabeledShape{std::move(sizes)}, kind);
  t.buffer = IrBuffer::from_vec(std::move(data));
  return t;
}

void reduce_sum(benchmark::State& state, uint64_t axis) {
  const TensorLike input = tensor({kSide, kSide}, ElementKind::Float32, values(kElements));
  const std::vector<uint64_t> axes{axis};
  for (auto _ : state) {
    const IrBuffer result = npu_executor_common::calculate_reduce(input, axes, npu_ir_aten::ReduceOpKind::Add).value();
    benchmark::DoNotOptimize(result.as_slice().data());
  }
  // Counts the 4-byte input elements only; the 4096 sums of the result are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 4));
}

void where_f32(benchmark::State& state) {
  std::vector<uint8_t> flags(kElements);
  // True exactly when i is a multiple of 3, so one element in three comes from the first operand,
  // in a short regular pattern.
  for (size_t i = 0; i < kElements; ++i) flags[i] = static_cast<uint8_t>((i * 7) % 3 == 0);
  std::vector<float> y = values(kElements);
  for (float& v : y) v = -v;
  TensorLikeMap map;
  map.insert(TensorIndex{0}, tensor({kElements}, ElementKind::Bool, std::move(flags)));
  map.insert(TensorIndex{1}, tensor({kElements}, ElementKind::Float32, values(kElements)));
  map.insert(TensorIndex{2}, tensor({kElements}, ElementKind::Float32, std::move(y)));
  // Gives the output's shape and element type; the computed data comes back as a separate buffer.
  map.insert(TensorIndex{3}, TensorLike(npu_ir_common::UnlabeledShape{{kElements}}, ElementKind::Float32));
  for (auto _ : state) {
    const IrBuffer result =
        npu_executor_common::calculate_where(TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, map)
            .value();
    benchmark::DoNotOptimize(result.as_slice().data());
  }
  // 13 bytes per element: 1 of condition, 4 from each of the two operands and 4 of result.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 13));
}

void gather_elements_f32(benchmark::State& state) {
  std::vector<int64_t> picks(kElements);
  // Stays within 0..4095, valid for axis 1. 104729 % 4096 = 2329 is odd, so each row visits every
  // column once, in the order 0, 2329, 562 and so on.
  for (size_t i = 0; i < kElements; ++i) picks[i] = static_cast<int64_t>((i * 104729) % kSide);
  const TensorLike data = tensor({kSide, kSide}, ElementKind::Float32, values(kElements));
  const TensorLike indices = tensor({kSide, kSide}, ElementKind::RawInt64, std::move(picks));
  for (auto _ : state) {
    // Made anew in each iteration, so its construction is part of the measured time.
    TensorLike output(npu_ir_common::UnlabeledShape{{kSide, kSide}}, ElementKind::Float32);
    npu_executor_common::gather_elements(data, output, indices, 1).value();
    benchmark::DoNotOptimize(output.buffer.as_slice().data());
  }
  // 16 bytes per element: 4 of data, 8 of index and 4 of output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * 16));
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered by
  // then. UseRealTime bases the rates on wall-clock time instead of the main thread's CPU time.
  benchmark::RegisterBenchmark("reduce_sum_rows_f32/16M", [](benchmark::State& state) {
    reduce_sum(state, 1);
  })->UseRealTime();
  benchmark::RegisterBenchmark("reduce_sum_columns_f32/16M", [](benchmark::State& state) {
    reduce_sum(state, 0);
  })->UseRealTime();
  benchmark::RegisterBenchmark("where_f32/16M", where_f32)->UseRealTime();
  benchmark::RegisterBenchmark("gather_elements_f32/16M", gather_elements_f32)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
