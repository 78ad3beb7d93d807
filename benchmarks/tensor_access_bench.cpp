// Tensor data access on 16M elements ([4096, 4096]): read_array of f32 from a contiguous and
// from a transposed layout beside memcpy of the same bytes; to_dequantized_array of Int8
// quantized per axis (a parameter per column); packing 16M 4-bit values two a byte and reading
// them back unpacked. benchmarks/tensor_access_baseline.py times numpy on the same data
// (ascontiguousarray of the transposed array, the per-column dequantize, nibble bit
// operations) and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/nd_array.h"
#include "npu-ir-common/access/tensor_dequantize.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/scalar_narrow_int.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace {

using namespace npu_ir_common;

constexpr uint64_t kSide = 4096;
constexpr uint64_t kElements = kSide * kSide;

void BM_Memcpy(benchmark::State& state) {
  const IrBuffer source = IrBuffer::ramp(ElementKind::Float32, kElements);
  std::vector<uint8_t> target(source.len(), 1);
  for (auto _ : state) {
    std::memcpy(target.data(), source.as_slice().data(), source.len());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.len()));
}

void BM_ReadArray(benchmark::State& state) {
  const bool transposed = state.range(0) != 0;
  StridedShape shape{{StridedAxis{NoneTag{}, kSide, transposed ? 1 : static_cast<int64_t>(kSide)},
                      StridedAxis{NoneTag{}, kSide, transposed ? static_cast<int64_t>(kSide) : 1}},
                     0};
  TensorLike tensor(Shape(std::move(shape)), ElementKind::Float32);
  tensor.buffer = IrBuffer::ramp(ElementKind::Float32, kElements);
  for (auto _ : state) {
    base::NdArray<float> array = read_array<float>(tensor).value();
    benchmark::DoNotOptimize(array.elements().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * sizeof(float)));
}

void BM_DequantizeInt8PerAxis(benchmark::State& state) {
  QuantizationInfo columns;
  for (uint64_t i = 0; i < kSide; ++i) {
    columns.quantization_parameters.push_back({-1.0 - static_cast<double>(i % 7), 1.0 + static_cast<double>(i % 5)});
  }
  columns.axes = {AxisIndex{1}};
  TensorLike tensor(UnlabeledShape{{kSide, kSide}}, ElementType(ElementKind::Int8, columns));
  tensor.buffer = IrBuffer::ramp(ElementKind::RawInt8, kElements);
  for (auto _ : state) {
    base::NdArray<double> values = to_dequantized_array(tensor).value();
    benchmark::DoNotOptimize(values.elements().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void BM_Int4Pack(benchmark::State& state) {
  std::vector<int8_t> values(kElements);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 16) - 8);
  for (auto _ : state) {
    IrBuffer packed = IrBuffer::pack_int4(values);
    benchmark::DoNotOptimize(packed.as_slice().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void BM_Int4Unpack(benchmark::State& state) {
  TensorLike tensor(UnlabeledShape{{kElements}}, ElementKind::RawInt4);
  tensor.buffer = IrBuffer::ramp(ElementKind::RawUint8, kElements / 2);
  for (auto _ : state) {
    base::NdArray<i4> values = read_array<i4>(tensor).value();
    benchmark::DoNotOptimize(values.elements().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
// Argument 0: contiguous, 1: transposed.
BENCHMARK(BM_ReadArray)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DequantizeInt8PerAxis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Int4Pack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Int4Unpack)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
