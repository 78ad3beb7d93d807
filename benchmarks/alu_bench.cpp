// The reference arithmetic beside plain baselines in the same run:
// - the ALU's element-wise float evaluation (input and output flush, the kind dispatched
//   once per array) beside a plain f32 loop over the same arrays, in elements/s;
// - the reference convolutions, f32 and int8, on one fixed layer. benchmarks/
//   conv_reference_baseline.py runs the f32 case again beside torch.nn.functional.conv2d
//   on the same data and prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "npu-alu/float_convolution.h"
#include "npu-alu/quantized_convolution.h"
#include "vector-ops-common/alu_eval.h"

namespace {

using vector_ops_common::AluBinaryOp;

// 2^20 = 1,048,576 elements, so an f32 array takes 4 MiB. run_alu, run_plain and the per-element
// case share this length, which is what makes their items/s comparable.
constexpr size_t kElements = size_t{1} << 20;

// Fills a slot on the first request for it and then hands out the same static vector, so the
// references stay valid between benchmarks. The low bit of the seed picks the slot: callers pass 0
// or 1, and a seed of 2 would share slot 0 with seed 0.
const std::vector<float>& operand(uint32_t seed) {
  static std::vector<float> values[2];
  std::vector<float>& out = values[seed & 1];
  if (out.empty()) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> value(-100.0F, 100.0F);
    out.resize(kElements);
    for (float& v : out) v = value(generator);
  }
  return out;
}

// The operands and the output vector are set up before the loop, so neither generation nor
// allocation is timed. The kind travels as a runtime value into the array call.
void run_alu(benchmark::State& state, AluBinaryOp op) {
  const std::vector<float>& a = operand(0);
  const std::vector<float>& b = operand(1);
  std::vector<float> out(kElements);
  for (auto _ : state) {
    if (!vector_ops_common::eval_f_elementwise(op, a, b, out)) state.SkipWithError("not a float kind");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

// The operation is a template parameter, so the compiler can inline the lambda into the loop and
// vectorize it; a function pointer could hide that and slow the baseline.
template <class F>
void run_plain(benchmark::State& state, F op) {
  const std::vector<float>& a = operand(0);
  const std::vector<float>& b = operand(1);
  std::vector<float> out(kElements);
  for (auto _ : state) {
    for (size_t i = 0; i < kElements; ++i) out[i] = op(a[i], b[i]);
    // Exposing the pointer and then clobbering memory makes the stores observable. Without the
    // pair the compiler could drop the loop, since out is not read afterwards.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

void BM_AluAddF(benchmark::State& state) { run_alu(state, AluBinaryOp::AddF); }
void BM_PlainF32Add(benchmark::State& state) {
  run_plain(state, [](float x, float y) { return x + y; });
}
void BM_AluMaxF(benchmark::State& state) { run_alu(state, AluBinaryOp::MaxF); }
void BM_PlainF32Max(benchmark::State& state) {
  // A comparison with NaN is false, so this yields y whenever either operand is NaN. The operands
  // are finite, so the case does not arise here.
  run_plain(state, [](float x, float y) { return x > y ? x : y; });
}
void BM_AluDivF(benchmark::State& state) { run_alu(state, AluBinaryOp::DivF); }
void BM_PlainF32Div(benchmark::State& state) {
  run_plain(state, [](float x, float y) { return x / y; });
}

// Element-wise evaluation one call per element: what a caller pays without the array entry.
void BM_AluAddFPerElement(benchmark::State& state) {
  const std::vector<float>& a = operand(0);
  const std::vector<float>& b = operand(1);
  std::vector<float> out(kElements);
  for (auto _ : state) {
    // The result is unwrapped with value() for every element, and that cost is part of the
    // measured time. Operands and kind match BM_AluAddF, so the two rates compare directly.
    for (size_t i = 0; i < kElements; ++i) out[i] = vector_ops_common::eval_f(AluBinaryOp::AddF, a[i], b[i]).value();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}

BENCHMARK(BM_AluAddF);
BENCHMARK(BM_PlainF32Add);
BENCHMARK(BM_AluMaxF);
BENCHMARK(BM_PlainF32Max);
BENCHMARK(BM_AluDivF);
BENCHMARK(BM_PlainF32Div);
BENCHMARK(BM_AluAddFPerElement);

// The layer of conv_reference_baseline.py: input [1, 32, 32, 32] (NHWC), weight
// [32, 3, 3, 32] (OHWI), stride 1, dilation 1, one group; element i of each array (row-major
// in these layouts) is ((i x 2654435761 mod 2^32) mod 2001 - 1000) / 1000.
constexpr size_t kBatch = 1, kSize = 32, kChannels = 32, kFilters = 32, kKernel = 3;

template <class T, class F>
base::NdArray<T> patterned(base::SizeList shape, F value) {
  base::NdArray<T> array = base::NdArray<T>::for_overwrite(shape).value();
  uint32_t i = 0;
  // The product wraps in 32 bits, and the cast to signed comes before the subtraction so that
  // values below 1000 turn negative. Index 0 gives -1000; index 1 gives 2654435761 mod 2001 =
  // 1207, hence 207; index 2 wraps to 1013904226, hence 528.
  for (T& element : array.elements()) element = value(static_cast<int32_t>((i++ * 2654435761U) % 2001) - 1000);
  return array;
}

void BM_ConvolutionReferenceF32(benchmark::State& state) {
  const auto scale = [](int32_t v) { return static_cast<float>(v) / 1000.0F; };
  const auto input = patterned<float>({kBatch, kSize, kSize, kChannels}, scale);
  const auto weight = patterned<float>({kFilters, kKernel, kKernel, kChannels}, scale);
  const auto bias = patterned<float>({kFilters}, scale);
  const uint64_t ones[] = {1, 1};
  for (auto _ : state) {
    // The result lives inside the iteration, so creating and destroying it is timed too.
    auto out = npu_alu::convolution_reference<float>(input.view(), weight.view(), bias.view(), ones, ones, 1);
    benchmark::DoNotOptimize(out);
  }
  // Without padding a kernel of 3 fits at 32 - 2 = 30 positions per side, so there are 1 x 30 x 30
  // x 32 = 28,800 outputs. The 2 is kKernel - 1 and has to follow a change of kKernel.
  const size_t outputs = kBatch * (kSize - 2) * (kSize - 2) * kFilters;
  // An output takes 9 x 32 = 288 multiply-adds, 8,294,400 per iteration; kIsRate divides the total
  // by the elapsed time. The 9 is kKernel squared.
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(state.iterations() * outputs * 9 * kChannels),
                                               benchmark::Counter::kIsRate);
}

void BM_QuantizedConvolutionReferenceI8(benchmark::State& state) {
  // Division by 8 maps -1000..1000 to -125..125, which fits int8 without wrapping. It truncates
  // toward zero: 207 becomes 25.
  const auto byte = [](int32_t v) { return static_cast<int8_t>(v / 8); };
  const auto input = patterned<int8_t>({kBatch, kSize, kSize, kChannels}, byte);
  const auto weight = patterned<int8_t>({kFilters, kKernel, kKernel, kChannels}, byte);
  const auto bias = patterned<int32_t>({kFilters}, [](int32_t v) { return v; });
  const npu_alu::ChannelRequantizeParams params{{1518500250}, {-8}, {0}, 0, 3, -5};
  const uint64_t ones[] = {1, 1};
  for (auto _ : state) {
    auto out = npu_alu::quantized_convolution_reference<int8_t>(params, input.view(), weight.view(), bias.view(), ones,
                                                                ones, 1);
    benchmark::DoNotOptimize(out);
  }
  const size_t outputs = kBatch * (kSize - 2) * (kSize - 2) * kFilters;
  // The layer has the same shape as in the f32 case, hence the same count, and the two MAC/s
  // figures compare directly.
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(state.iterations() * outputs * 9 * kChannels),
                                               benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ConvolutionReferenceF32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantizedConvolutionReferenceI8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
