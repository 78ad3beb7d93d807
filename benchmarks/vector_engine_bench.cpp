// The vector engine's quantized ContractionByMul over 16M 32-bit elements (8M products), beside
// the same arithmetic as a plain loop over the same pairs of operand groups; the times are in
// elements read per second. benchmarks/vector_engine_baseline.py times numpy's int64 form of the
// expression on the same data and prints the three side by side.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "npu-config/global_config.h"
#include "npu-ir/tu_commands/vector_engine.h"
#include "npu-ir/tu_commands/vector_engine_calculation.h"

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::QuantizationInfo;

constexpr size_t kElements = size_t{1} << 24;
constexpr size_t kInner = 64;
// Operand zero points 3 and -2, output zero point 5; M = 0.25 x 0.5 / 0.0625 = 2.
constexpr int32_t kLeftZero = 3;
constexpr int32_t kRightZero = -2;
constexpr int32_t kOutputZero = 5;
constexpr double kMultiplier = 2.0;

npu_ir_common::QuantizationParameter int8_parameter(double scale, int32_t zero_point) {
  const double min = (-128.0 - zero_point) * scale;
  return {min, min + 255.0 * scale};
}

const std::vector<int32_t>& operands() {
  static const std::vector<int32_t> values = [] {
    std::mt19937 generator(5);
    std::uniform_int_distribution<int32_t> byte(-128, 127);
    std::vector<int32_t> out(kElements);
    for (int32_t& value : out) value = byte(generator);
    return out;
  }();
  return values;
}

npu_ir::VectorEngine multiply_engine() {
  npu_ir::VectorEngine engine;
  engine.input_shape.in_slice_shape.inner = {{{}, kElements / kInner}, {{}, kInner}};
  engine.input_shape.tail_shape_alignment = 1;
  engine.element_type = ElementKind::RawInt32;
  engine.operation = npu_ir::VectorEngineOperation::ContractionByMul;
  engine.clip = npu_ir::vector_engine_clip::Some{-128, 127};
  engine.quantization_parameters = npu_ir::vector_engine_quantization::Some{
      ElementType(ElementKind::Int8,
                  QuantizationInfo{{int8_parameter(0.25, kLeftZero), int8_parameter(0.5, kRightZero)}, {}}),
      npu_ir::filter_element_types::None{},
      ElementType(ElementKind::Int8, QuantizationInfo{{int8_parameter(0.0625, kOutputZero)}, {}})};
  return engine;
}

void BM_VectorEngineQuantizedMul(benchmark::State& state) {
  const npu_ir::VectorEngine engine = multiply_engine();
  const npu_ir_common::IrBuffer input = npu_ir_common::IrBuffer::from_vec(std::vector<int32_t>(operands()));
  for (auto _ : state) {
    auto output = npu_ir::calculate_vector_engine(engine, input, std::nullopt);
    if (!output) state.SkipWithError(output.error().message().c_str());
    benchmark::DoNotOptimize(output);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

int32_t saturated(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0F) return std::numeric_limits<int32_t>::max();
  if (value < -2147483648.0F) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The same pairs (groups of sram_access_width elements, even ones left, odd ones right) and the
// same arithmetic, without the engine's reading and record.
void BM_PlainLoopQuantizedMul(benchmark::State& state) {
  const std::vector<int32_t>& in = operands();
  const size_t group = npu_config::global_config().sram_access_width;
  // Parameters known only at run time, as the engine has them.
  float multiplier = static_cast<float>(kMultiplier);
  int32_t left_zero = kLeftZero;
  int32_t right_zero = kRightZero;
  int32_t output_zero = kOutputZero;
  int32_t low = -128;
  int32_t high = 127;
  benchmark::DoNotOptimize(multiplier);
  benchmark::DoNotOptimize(left_zero);
  benchmark::DoNotOptimize(right_zero);
  benchmark::DoNotOptimize(output_zero);
  benchmark::DoNotOptimize(low);
  benchmark::DoNotOptimize(high);
  for (auto _ : state) {
    std::vector<int32_t> out(kElements / 2);
    size_t k = 0;
    for (size_t start = 0; start + 2 * group <= kElements; start += 2 * group) {
      for (size_t i = 0; i < group; ++i) {
        const auto product = static_cast<int32_t>(static_cast<uint32_t>(in[start + i] - left_zero) *
                                                  static_cast<uint32_t>(in[start + group + i] - right_zero));
        const int32_t scaled = saturated(std::round(multiplier * static_cast<float>(product)));
        const auto shifted = static_cast<int32_t>(static_cast<uint32_t>(scaled) + static_cast<uint32_t>(output_zero));
        out[k++] = shifted < low ? low : shifted > high ? high : shifted;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

BENCHMARK(BM_VectorEngineQuantizedMul)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainLoopQuantizedMul)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
