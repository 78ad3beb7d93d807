// The cost per call of an ATen-style operator through calculate_aten_op, beside the bare
// libtorch call in the same run, libtorch on one thread: `AddTensor` of two 4-element Float32
// tensors beside `at::add` of two tensors over the same memory (the frame's cost per call:
// lookups, imports, the call by schema name, the result's buffer). And a `View` of 16M Float32
// elements (shared, no copy) beside a memcpy of its 64 MiB, with the same `View` of 16
// elements: the view's time stays the same. And an `Mm` of two 256 x 256 Bfloat16 matrices into
// Float32, which widens both operands first, beside `at::mm` of the same matrices in Float32
// (the widening is O(n^2) against the product's O(n^3)).
#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/add.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/mm.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "npu-executor-common/aten/aten_calculate.h"

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using npu_ir_common::UnlabeledShape;
namespace aten = npu_ir_aten::aten;

TensorLike filled(std::vector<uint64_t> sizes, uint64_t count) {
  TensorLike tensor(UnlabeledShape{std::move(sizes)}, ElementKind::Float32);
  tensor.buffer = IrBuffer::from_vec(std::vector<float>(count, 1.5F));
  return tensor;
}

void BM_BareAtAdd(benchmark::State& state) {
  at::set_num_threads(1);
  std::vector<float> a(4, 1.5F), b(4, 2.5F);
  for (auto _ : state) {
    const at::Tensor x = at::from_blob(a.data(), {4}, at::TensorOptions().dtype(at::kFloat));
    const at::Tensor y = at::from_blob(b.data(), {4}, at::TensorOptions().dtype(at::kFloat));
    benchmark::DoNotOptimize(at::add(x, y, 1));
  }
}

void BM_CalculateAtenAddTensor(benchmark::State& state) {
  at::set_num_threads(1);
  TensorLikeMap map;
  map.insert(TensorIndex{0}, filled({4}, 4));
  map.insert(TensorIndex{1}, filled({4}, 4));
  map.insert(TensorIndex{2}, TensorLike(UnlabeledShape{{4}}, ElementKind::Float32));
  const std::vector<TensorIndex> inputs{TensorIndex{0}, TensorIndex{1}};
  const std::vector<TensorIndex> outputs{TensorIndex{2}};
  const npu_ir_aten::AtenOp add(aten::AddTensor{npu_ir_aten::ScalarInt{1}});
  for (auto _ : state)
    benchmark::DoNotOptimize(npu_executor_common::calculate_aten_op(map, inputs, outputs, add).value());
}

void BM_MemcpyOfTheViewsBytes(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  std::vector<float> from(count, 1.5F), to(count);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), count * sizeof(float));
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * 4);
}

void BM_CalculateAtenView(benchmark::State& state) {
  at::set_num_threads(1);
  const auto count = static_cast<uint64_t>(state.range(0));
  TensorLikeMap map;
  map.insert(TensorIndex{0}, filled({count / 4, 4}, count));
  map.insert(TensorIndex{1}, TensorLike(UnlabeledShape{{count}}, ElementKind::Float32));
  const std::vector<TensorIndex> inputs{TensorIndex{0}};
  const std::vector<TensorIndex> outputs{TensorIndex{1}};
  const npu_ir_aten::AtenOp view(aten::View{{static_cast<int64_t>(count)}});
  for (auto _ : state)
    benchmark::DoNotOptimize(npu_executor_common::calculate_aten_op(map, inputs, outputs, view).value());
}

constexpr int64_t kSide = 256;

// Ones and twos in bf16 (0x3F80, 0x4000), exact in both types.
std::vector<uint16_t> bf16_ones_and_twos() {
  std::vector<uint16_t> values(kSide * kSide);
  for (size_t k = 0; k < values.size(); ++k) values[k] = k % 2 == 0 ? 0x3F80 : 0x4000;
  return values;
}

void BM_BareAtMmFloat32(benchmark::State& state) {
  at::set_num_threads(1);
  std::vector<float> a(kSide * kSide), b(kSide * kSide);
  for (size_t k = 0; k < a.size(); ++k) a[k] = b[k] = k % 2 == 0 ? 1.0F : 2.0F;
  const at::Tensor x = at::from_blob(a.data(), {kSide, kSide}, at::TensorOptions().dtype(at::kFloat));
  const at::Tensor y = at::from_blob(b.data(), {kSide, kSide}, at::TensorOptions().dtype(at::kFloat));
  for (auto _ : state) benchmark::DoNotOptimize(at::mm(x, y));
}

void BM_CalculateAtenMmBfloat16IntoFloat32(benchmark::State& state) {
  at::set_num_threads(1);
  const auto side = static_cast<uint64_t>(kSide);
  TensorLikeMap map;
  for (uint64_t k = 0; k < 2; ++k) {
    TensorLike operand(UnlabeledShape{{side, side}}, ElementKind::Bfloat16);
    operand.buffer = IrBuffer::from_vec(bf16_ones_and_twos());
    map.insert(TensorIndex{k}, std::move(operand));
  }
  map.insert(TensorIndex{2}, TensorLike(UnlabeledShape{{side, side}}, ElementKind::Float32));
  const std::vector<TensorIndex> inputs{TensorIndex{0}, TensorIndex{1}};
  const std::vector<TensorIndex> outputs{TensorIndex{2}};
  const npu_ir_aten::AtenOp mm(aten::Mm{});
  for (auto _ : state)
    benchmark::DoNotOptimize(npu_executor_common::calculate_aten_op(map, inputs, outputs, mm).value());
}

BENCHMARK(BM_BareAtAdd);
BENCHMARK(BM_CalculateAtenAddTensor);
BENCHMARK(BM_MemcpyOfTheViewsBytes)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalculateAtenView)->Arg(16)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareAtMmFloat32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CalculateAtenMmBfloat16IntoFloat32)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
