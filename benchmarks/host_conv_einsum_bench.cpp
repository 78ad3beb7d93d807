// The host executor's Conv2d and Einsum kernels on one layer each, on 1 thread and on every core
// the process may use (oneTBB's default arena):
// - Conv2d f32: input [1, 64, 56, 56] (NCHW labels), filter [64, 64, 3, 3], bias [64], padding 1,
//   stride 1, dilation 1, one group (calculate_conv_2d: re-lay, pad, the reference convolution,
//   re-lay back);
// - the same layer as Conv (tensors channels-first by position);
// - the Conv2d's input alone moved channels last and padded (KeptPadding, one thread), the
//   part of the layer outside its tiles that takes the longest;
// - Einsum f32 "ab,bc->ac" over 256 x 256 operands (calculate_einsum).
// benchmarks/host_conv_einsum_baseline.py runs torch.nn.functional.conv2d and torch.einsum on the
// same data beside these rows. Element i of each array (row-major in its stored layout) is
// ((i * 7919) mod 2001 - 1000) / 256.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <vector>

#include "npu-executor-common/conv/conv.h"
#include "npu-executor-common/conv/relayout.h"
#include "npu-executor-common/kernels/einsum.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/shape/labeled_shape.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator.h"

namespace {

using npu_ir_common::AxisLabel;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

std::vector<float> values(size_t count) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(static_cast<int64_t>((i * 7919) % 2001) - 1000) / 256.0F;
  }
  return out;
}

TensorLike f32_tensor(npu_ir_common::Shape shape, size_t count) {
  TensorLike tensor(std::move(shape), ElementKind::Float32);
  tensor.buffer = IrBuffer::from_vec(values(count));
  return tensor;
}

npu_ir_common::Shape nchw(uint64_t n, uint64_t c, uint64_t h, uint64_t w) {
  using enum AxisLabel;
  return npu_ir_common::LabeledShape{
      npu_ir_common::AxisSizeMap{npu_ir_common::LabelSizeMap{{Batch, n}, {Channel, c}, {Height, h}, {Width, w}}}};
}

// Runs the loop on range(0) threads, 0 for every core.
template <class Body>
void on_threads(benchmark::State& state, Body body) {
  const auto threads = static_cast<int>(state.range(0));
  tbb::task_arena arena(threads == 0 ? tbb::task_arena::automatic : threads);
  arena.execute([&] {
    for (auto _ : state) body();
  });
}

void BM_Conv2dF32(benchmark::State& state) {
  npu_ir_common::TensorLikeMap map;
  map.insert(TensorIndex{0}, f32_tensor(nchw(1, 64, 56, 56), 64 * 56 * 56));
  map.insert(TensorIndex{1}, f32_tensor(nchw(64, 64, 3, 3), 64 * 64 * 9));
  map.insert(TensorIndex{2}, f32_tensor(npu_ir_common::UnlabeledShape{{64}}, 64));
  map.insert(TensorIndex{3}, TensorLike(nchw(1, 64, 56, 56), ElementKind::Float32));
  const npu_ir::op::Conv2d conv{
      TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, {1, 1, 1, 1}, {1, 1}, {1, 1}, {}, 1};
  on_threads(state, [&] {
    auto out = npu_executor_common::calculate_conv_2d(conv, map);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64 * 56 * 56 * 64 * 9);
}
BENCHMARK(BM_Conv2dF32)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same layer as Conv (channels-first by position), which adds every product, zeros included.
void BM_ConvF32(benchmark::State& state) {
  const auto dims = [](std::vector<uint64_t> sizes) { return npu_ir_common::UnlabeledShape{std::move(sizes)}; };
  npu_ir_common::TensorLikeMap map;
  map.insert(TensorIndex{0}, f32_tensor(dims({1, 64, 56, 56}), 64 * 56 * 56));
  map.insert(TensorIndex{1}, f32_tensor(dims({64, 64, 3, 3}), 64 * 64 * 9));
  map.insert(TensorIndex{2}, f32_tensor(dims({64}), 64));
  map.insert(TensorIndex{3}, TensorLike(dims({1, 64, 56, 56}), ElementKind::Float32));
  const npu_ir::op::Conv conv{
      TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3}, {{1, 1}, {1, 1}}, {1, 1}, {1, 1}, {}, 1};
  on_threads(state, [&] {
    auto out = npu_executor_common::calculate_conv(conv, map);
    if (!out) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64 * 56 * 56 * 64 * 9);
}
BENCHMARK(BM_ConvF32)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Conv2dRelayoutF32(benchmark::State& state) {
  const std::vector<float> input = values(64 * 56 * 56);
  const base::NdView<float> channels_first =
      base::NdView<float>::over_bytes(std::as_bytes(std::span<const float>(input)),
                                      base::row_major_layout(std::vector<size_t>{1, 64, 56, 56}))
          .value();
  const base::NdView<float> channels_last = channels_first.permute({0, 2, 3, 1}).value();
  const vod_izodo::PadPair padding[] = {{0, 0}, {1, 1}, {1, 1}, {0, 0}};
  on_threads(state, [&] {
    auto padded = npu_executor_common::KeptPadding<float>::of(channels_last, padding, 0.0F);
    if (!padded) state.SkipWithError(padded.error().message().c_str());
    benchmark::DoNotOptimize(padded);
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * 56 * 56 * 4);
}
BENCHMARK(BM_Conv2dRelayoutF32)->ArgName("threads")->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EinsumKernelF32(benchmark::State& state) {
  const TensorLike a = f32_tensor(npu_ir_common::UnlabeledShape{{256, 256}}, 256 * 256);
  const TensorLike b = f32_tensor(npu_ir_common::UnlabeledShape{{256, 256}}, 256 * 256);
  const TensorLike out(npu_ir_common::UnlabeledShape{{256, 256}}, ElementKind::Float32);
  on_threads(state, [&] {
    auto product = npu_executor_common::calculate_einsum(a, b, out, nullptr, {"ab", "bc", "ac", ""});
    if (!product) state.SkipWithError(product.error().message().c_str());
    benchmark::DoNotOptimize(product);
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256 * 256 * 256);
}
BENCHMARK(BM_EinsumKernelF32)->ArgName("threads")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
