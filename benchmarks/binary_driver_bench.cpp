// The binary drivers on tensors beside the bare kernel they run: f32 Add of 16M elements
// (a fresh output buffer each call, as the drivers make one) and of 4 elements (the cost of one
// call: the triple's lookup, the typed views, the output record and its buffer). The bare
// kernel writes into an output allocated before the loop. benchmarks/binary_driver_baseline.py
// runs numpy and torch on the same data, allocating their output as the drivers do.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/nd_array.h"
#include "npu-executor-common/elementwise/binary_drivers.h"
#include "npu-executor-common/elementwise/binary_kernels.h"

namespace {

using npu_executor_common::BinaryOp;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

// Element i of both operands, as the baseline computes it.
std::vector<float> values(size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) {
    v[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 256.0F;
  }
  return v;
}

TensorLike f32_tensor(size_t count) {
  TensorLike tensor(npu_ir_common::UnlabeledShape{{count}}, ElementKind::Float32);
  tensor.buffer = IrBuffer::from_vec(values(count));
  return tensor;
}

void run_driver(benchmark::State& state, size_t count) {
  const TensorLike lhs = f32_tensor(count);
  const TensorLike rhs = f32_tensor(count);
  const TensorLike out(npu_ir_common::UnlabeledShape{{count}}, ElementKind::Float32);
  for (auto _ : state) {
    IrBuffer sum = npu_executor_common::calculate_binary(BinaryOp::Add, lhs, rhs, out).value();
    benchmark::DoNotOptimize(sum.as_slice().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * 12));
}

void run_kernel(benchmark::State& state, size_t count) {
  const base::NdArray<float> lhs = base::NdArray<float>::from_elements({count}, values(count)).value();
  base::NdArray<float> out = base::NdArray<float>::filled({count}, 0.0F).value();
  const npu_ir_common::ElementType f32 = ElementKind::Float32;
  const auto lhs_view = npu_executor_common::ElementView::of(f32, lhs.view());
  const auto out_view = npu_executor_common::ElementViewMut::of(f32, out.view_mut());
  for (auto _ : state) {
    npu_executor_common::compute_binary(BinaryOp::Add, out_view, lhs_view, lhs_view).value();
    benchmark::DoNotOptimize(out.elements().data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * 12));
}

}  // namespace

int main(int argc, char** argv) {
  for (const size_t count : {size_t{4}, size_t{16000000}}) {
    benchmark::RegisterBenchmark(("driver_f32_add/" + std::to_string(count)).c_str(), [=](benchmark::State& state) {
      run_driver(state, count);
    })->UseRealTime();
    benchmark::RegisterBenchmark(("kernel_f32_add/" + std::to_string(count)).c_str(), [=](benchmark::State& state) {
      run_kernel(state, count);
    })->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
