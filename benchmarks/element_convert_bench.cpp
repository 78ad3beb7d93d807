// Element conversions: 8-bit float decoding and encoding and the saturating bf16 narrowing,
// in GB/s of memory traffic (bytes read plus bytes written) beside a memcpy that moves the
// same number of bytes; and the dequantized array of a 16M-element Int8 tensor quantized
// per axis, in elements/s (benchmarks/dequantize_baseline.py times numpy's
// (x - zero_point) * scale on the same shape).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "npu-ir-common/element/element_convert.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"

namespace {

using namespace npu_ir_common;

constexpr size_t kElements = size_t{1} << 24;
constexpr size_t kRows = 4096;
constexpr size_t kColumns = kElements / kRows;

const std::vector<float>& random_floats() {
  static const std::vector<float> values = [] {
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> magnitude(-20.0F, 10.0F);
    std::bernoulli_distribution negative(0.5);
    std::vector<float> out(kElements);
    for (float& value : out) value = (negative(generator) ? -1.0F : 1.0F) * std::exp2(magnitude(generator));
    return out;
  }();
  return values;
}

const std::vector<uint8_t>& random_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::mt19937 generator(11);
    std::vector<uint8_t> out(kElements);
    for (uint8_t& byte : out) byte = static_cast<uint8_t>(generator());
    return out;
  }();
  return bytes;
}

template <class In, class Out, class Convert>
void run_conversion(benchmark::State& state, const std::vector<In>& input, Convert convert) {
  std::vector<Out> output(input.size());
  for (auto _ : state) {
    for (size_t i = 0; i < input.size(); ++i) output[i] = convert(input[i]);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size() * (sizeof(In) + sizeof(Out))));
}

void BM_DecodeE4m3(benchmark::State& state) {
  run_conversion<uint8_t, float>(state, random_bytes(), [](uint8_t code) { return f8_e4m3_to_f32(code); });
}
void BM_DecodeE5m2(benchmark::State& state) {
  run_conversion<uint8_t, float>(state, random_bytes(), [](uint8_t code) { return f8_e5m2_to_f32(code); });
}
void BM_EncodeE4m3(benchmark::State& state) {
  run_conversion<float, uint8_t>(state, random_floats(), [](float x) { return f32_to_f8_e4m3(x); });
}
void BM_EncodeE5m2(benchmark::State& state) {
  run_conversion<float, uint8_t>(state, random_floats(), [](float x) { return f32_to_f8_e5m2(x); });
}
void BM_NarrowBf16Saturating(benchmark::State& state) {
  run_conversion<float, uint16_t>(state, random_floats(), [](float x) { return f32_to_bf16_saturating(x).bits; });
}

// Copies range(0) bytes; the traffic is twice that.
void BM_Memcpy(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  std::vector<char> source(bytes, 1);
  std::vector<char> target(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes * 2));
}

// A [4096, 4096] Int8 tensor with one parameter per row (axis 0) or per column (axis 1).
void BM_DequantizeInt8PerAxis(benchmark::State& state) {
  const auto axis = static_cast<uint8_t>(state.range(0));
  const std::vector<uint8_t>& bytes = random_bytes();
  QuantizationInfo info{{}, {AxisIndex{axis}}};
  for (size_t i = 0; i < (axis == 0 ? kRows : kColumns); ++i) {
    info.quantization_parameters.push_back({-1.0 - static_cast<double>(i % 7), 1.0 + static_cast<double>(i % 5)});
  }
  const ElementType type(ElementKind::Int8, std::move(info));
  const auto view =
      base::NdView<int8_t>::over_bytes(std::as_bytes(std::span(bytes)), base::row_major_layout({kRows, kColumns}))
          .value();
  for (auto _ : state) {
    auto dequantized = to_dequantized_array(view, type).value();
    benchmark::DoNotOptimize(dequantized.elements().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

BENCHMARK(BM_DecodeE4m3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeE5m2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeE4m3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeE5m2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NarrowBf16Saturating)->Unit(benchmark::kMillisecond);
// The traffic of the FP8 conversions (5 bytes per element) and of the bf16 narrowing (6).
BENCHMARK(BM_Memcpy)->Arg(kElements * 5 / 2)->Arg(kElements * 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DequantizeInt8PerAxis)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
