// IR buffers: the copy on write of a shared 64 MiB buffer (IrBuffer::make_mut) in GB/s of
// copied bytes, beside memcpy into memory written before and memcpy into a fresh allocation;
// and typed views of 16M f32 elements ([4096, 4096]) read into a row-major vector
// (to_row_major_vec) and written from a row-major array (base::assign), each through a
// contiguous and a transposed layout; and the same write through a tensor record
// (TensorLike::write_array: sizes set, a fresh buffer, the typed view), of a row-major array
// and of its transposed view. benchmarks/buffer_baseline.py times numpy on the same shapes and
// prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace {

using namespace npu_ir_common;

constexpr uint64_t kBlockBytes = uint64_t{64} << 20;
constexpr uint64_t kSide = 4096;
constexpr uint64_t kElements = kSide * kSide;

IrBuffer filled_buffer(uint64_t bytes) {
  IrBuffer buffer = IrBuffer::allocate(bytes);
  std::span<uint8_t> data = buffer.as_mut_slice();
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  return buffer;
}

// Contiguous, or the transposed layout of the same elements.
ShapeWithStride layout(bool transposed) {
  return transposed ? ShapeWithStride{{kSide, kSide}, {1, kSide}} : ShapeWithStride{{kSide, kSide}, {}};
}

void BM_MakeMut(benchmark::State& state) {
  const IrBuffer shared = filled_buffer(kBlockBytes);
  for (auto _ : state) {
    IrBuffer writer = shared;
    benchmark::DoNotOptimize(writer.make_mut().ptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}

void BM_MemcpyWarm(benchmark::State& state) {
  const IrBuffer source = filled_buffer(kBlockBytes);
  std::vector<uint8_t> target(kBlockBytes, 1);
  for (auto _ : state) {
    std::memcpy(target.data(), source.as_slice().data(), kBlockBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}

void BM_MemcpyFresh(benchmark::State& state) {
  const IrBuffer source = filled_buffer(kBlockBytes);
  for (auto _ : state) {
    void* target = std::malloc(kBlockBytes);
    std::memcpy(target, source.as_slice().data(), kBlockBytes);
    benchmark::DoNotOptimize(target);
    benchmark::ClobberMemory();
    std::free(target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlockBytes));
}

void BM_TypedViewRead(benchmark::State& state) {
  const IrBuffer buffer = filled_buffer(kElements * sizeof(float));
  const base::NdView<float> view = buffer.view<float>(layout(state.range(0) != 0), 0).value();
  for (auto _ : state) {
    HostVec<float> elements = to_row_major_vec(view);
    benchmark::DoNotOptimize(elements.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * sizeof(float)));
}

void BM_TypedViewWrite(benchmark::State& state) {
  base::NdArray<float> array = base::NdArray<float>::for_overwrite({kSide, kSide}).value();
  std::iota(array.elements().begin(), array.elements().end(), 0.0F);
  IrBuffer buffer = filled_buffer(kElements * sizeof(float));
  const base::NdViewMut<float> view = buffer.view_mut<float>(layout(state.range(0) != 0), 0).value();
  for (auto _ : state) {
    base::assign(view, array.view());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * sizeof(float)));
}

void BM_TensorWriteArray(benchmark::State& state) {
  base::NdArray<float> array = base::NdArray<float>::for_overwrite({kSide, kSide}).value();
  std::iota(array.elements().begin(), array.elements().end(), 0.0F);
  const base::NdView<float> source = state.range(0) != 0 ? array.view().permute({1, 0}).value() : array.view();
  TensorLike tensor(UnlabeledShape{{kSide, kSide}}, ElementKind::Float32);
  for (auto _ : state) {
    if (!tensor.write_array(source)) state.SkipWithError("write_array failed");
    benchmark::DoNotOptimize(tensor.buffer.as_slice().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * sizeof(float)));
}

BENCHMARK(BM_MakeMut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyFresh)->Unit(benchmark::kMillisecond);
// Argument 0: contiguous, 1: transposed.
BENCHMARK(BM_TypedViewRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedViewWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TensorWriteArray)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
