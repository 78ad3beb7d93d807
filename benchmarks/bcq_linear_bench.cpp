// BcqLinear of a [64, 4096] Float32 input with 4 sign planes of 256 output channels, beside its
// torch calls on the same tensors in the same run (the signs made from the bytes, the plane
// product, the rounding through i32 and f32, the scaling convolution, the row-major copy out),
// libtorch on one thread.
#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/convolution.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/mm.h>
#include <ATen/ops/squeeze_copy.h>
#include <ATen/ops/t_copy.h>
#include <ATen/ops/unsqueeze_copy.h>
#include <ATen/ops/where.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "npu-executor-common/aten/bcq.h"

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::UnlabeledShape;

constexpr int64_t kRows = 64;
constexpr int64_t kDepth = 4096;
constexpr int64_t kPlanes = 4;
// With 4 planes per channel the binary weight has 1024 columns: 4 MiB as bytes, 32 MiB once
// widened to double signs.
constexpr int64_t kChannels = 256;

// The generator restarts from one fixed seed on each call, so both benchmarks work on identical
// tensors. It also means that calls with the same type and range share a prefix: the 256 bias
// values equal the first 256 scales.
template <class T>
std::vector<T> random_values(size_t count, double low, double high) {
  std::mt19937_64 rng(20261219);
  std::uniform_real_distribution<double> uniform(low, high);
  std::vector<T> values(count);
  // For uint8_t the range 0 to 2 truncates to 0 or 1, about half of each: 0.3 becomes 0 and 1.7
  // becomes 1.
  for (T& v : values) v = static_cast<T>(uniform(rng));
  return values;
}

// The layer's tensors under 0..4: input, binary weight, scales, bias, output.
npu_ir_common::TensorLikeMap linear_layer() {
  npu_ir_common::TensorLikeMap map;
  const auto add = [&](uint64_t index, std::vector<uint64_t> sizes, ElementKind kind, IrBuffer data) {
    TensorLike tensor(UnlabeledShape{std::move(sizes)}, kind);
    tensor.buffer = std::move(data);
    map.insert(TensorIndex{index}, std::move(tensor));
  };
  const auto depth = static_cast<uint64_t>(kDepth);
  const auto planes = static_cast<uint64_t>(kPlanes * kChannels);
  add(0, {kRows, depth}, ElementKind::Float32, IrBuffer::from_vec(random_values<float>(kRows * depth, -4, 4)));
  add(1, {depth, planes}, ElementKind::RawUint8, IrBuffer::from_vec(random_values<uint8_t>(depth * planes, 0, 2)));
  // The shape is that of a grouped 1-D convolution weight: 256 output channels, 4 planes per
  // group, kernel length 1.
  add(2, {kChannels, kPlanes, 1}, ElementKind::Float64, IrBuffer::from_vec(random_values<double>(planes, -1, 1)));
  add(3, {kChannels}, ElementKind::Float64, IrBuffer::from_vec(random_values<double>(kChannels, -1, 1)));
  // The output record carries shape and kind with an empty buffer; the computed data comes back as
  // the return value of calculate_bcq_linear.
  add(4, {kRows, kChannels}, ElementKind::Float64, IrBuffer());
  return map;
}

// from_blob borrows the memory, so the map must outlive the tensor. Sizes and type are not checked
// against the record and must repeat what linear_layer stored.
at::Tensor torch_view(const npu_ir_common::TensorLikeMap& map, uint64_t index, at::IntArrayRef sizes,
                      at::ScalarType type) {
  return at::from_blob(map.index(TensorIndex{index}).buffer.memory().ptr, sizes, at::TensorOptions().dtype(type));
}

void BM_TorchBcqLinear(benchmark::State& state) {
  at::set_num_threads(1);
  const npu_ir_common::TensorLikeMap map = linear_layer();
  const at::Tensor input = torch_view(map, 0, {kRows, kDepth}, at::kFloat);
  const at::Tensor binary = torch_view(map, 1, {kDepth, kPlanes * kChannels}, at::kByte);
  const at::Tensor weight = torch_view(map, 2, {kChannels, kPlanes, 1}, at::kDouble);
  const at::Tensor bias = torch_view(map, 3, {kChannels}, at::kDouble);
  for (auto _ : state) {
    // A nonzero byte becomes +1 and a zero byte -1. The conversion to double matches the input's,
    // as mm needs equal dtypes.
    const at::Tensor signs = at::where(binary.ne(0), 1.0, -1.0).to(at::kDouble);
    // The product is [64, 1024]. Clamping first keeps the i32 cast in range; the cast then drops
    // the fraction (-2.7 becomes -2), and f32 rounds integers beyond 2^24. Here inputs of at most
    // 4 in magnitude over 4096 terms stay within 16384, so neither the clamp nor f32 changes a
    // value.
    const at::Tensor planes = at::mm(input.to(at::kDouble), signs)
                                  .clamp(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())
                                  .to(at::kInt)
                                  .to(at::kFloat)
                                  .to(at::kDouble);
    // The planes become [1, 1024, 64]. With 256 groups, channel c sums columns 4c to 4c + 3 times
    // its four scales and adds its bias; channel 1 reads columns 4 to 7. The result is [1, 256,
    // 64].
    const at::Tensor scaled =
        at::convolution(at::unsqueeze_copy(at::t_copy(planes), 0), weight, bias, {1}, {0}, {1}, false, {0}, kChannels);
    // Back to [64, 256]; contiguous() guarantees the row-major layout that the flat memcpy relies
    // on.
    const at::Tensor result = at::t_copy(at::squeeze_copy(scaled)).contiguous();
    std::vector<double> out(static_cast<size_t>(result.numel()));
    std::memcpy(out.data(), result.data_ptr(), out.size() * sizeof(double));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_BcqLinear(benchmark::State& state) {
  at::set_num_threads(1);
  const npu_ir_common::TensorLikeMap map = linear_layer();
  // The indices are positional and must keep the order in which linear_layer numbers its tensors.
  const npu_executor_common::BcqTensors layer{TensorIndex{0}, TensorIndex{1}, TensorIndex{2}, TensorIndex{3},
                                              TensorIndex{4}};
  for (auto _ : state) {
    auto result = npu_executor_common::calculate_bcq_linear(map, layer);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      // Leaving the loop is required, because the line below dereferences result, which holds no
      // value after an error.
      break;
    }
    benchmark::DoNotOptimize(result->len());
  }
}

BENCHMARK(BM_TorchBcqLinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BcqLinear)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
