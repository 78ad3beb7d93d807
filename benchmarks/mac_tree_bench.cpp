// MAC-tree calls per second for each operand format, beside a plain 32-element f32 dot
// product on the same host in the same run:
// - one dot product per call (32 elements, one output) and element-wise products (32
//   elements, 32 outputs) for FP8 E4M3, FP8 E5M2 and bf16 through the host interface;
// - FP8 with the full 64 elements;
// - bf16: the native tree in its scalar and vectorised (AVX2) forms, and the general pass
//   (a rounding mode other than the default sends bf16 there).
// Operands cycle through 256 random pairs so that no branch history repeats.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "npu-mac-tree/mac_tree.h"
#include "npu-mac-tree/native_bf16.h"

namespace {

using npu_ir_common::bf16;
using npu_ir_common::f8_e4;
using npu_ir_common::f8_e5;
using npu_mac_tree::MacTreeOptions;

constexpr size_t kPairs = 256;

// Finite values of moderate size: every byte but NaN and infinity codes, bf16 in [2^-20, 2^20).
template <class T>
std::vector<T> operands(uint64_t seed, size_t len) {
  std::mt19937_64 rng(seed);
  std::vector<T> out(kPairs * len);
  for (T& x : out) {
    const auto draw = static_cast<uint32_t>(rng());
    if constexpr (sizeof(T) == 2) {
      x.bits = static_cast<uint16_t>((107 + draw % 40) << 7 | (draw >> 8 & 0x807F));
    } else {
      x.bits = static_cast<uint8_t>(draw % 0x78 | (draw >> 8 & 0x80));
    }
  }
  return out;
}

template <class T>
void run_host(benchmark::State& state, MacTreeOptions options = {}) {
  const auto len = static_cast<size_t>(state.range(0));
  const auto output_len = static_cast<size_t>(state.range(1));
  const std::vector<T> lhs = operands<T>(1, len);
  const std::vector<T> rhs = operands<T>(2, len);
  size_t pair = 0;
  for (auto _ : state) {
    const auto out = npu_mac_tree::mac_tree<T>(std::span(lhs).subspan(pair * len, len),
                                               std::span(rhs).subspan(pair * len, len), output_len, options);
    benchmark::DoNotOptimize(out);
    pair = (pair + 1) % kPairs;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MacTreeE4m3(benchmark::State& state) { run_host<f8_e4>(state); }
void BM_MacTreeE5m2(benchmark::State& state) { run_host<f8_e5>(state); }
void BM_MacTreeBf16(benchmark::State& state) { run_host<bf16>(state); }
void BM_MacTreeBf16GeneralPass(benchmark::State& state) {
  run_host<bf16>(state, {.fxp_shift_rounding_mode = npu_mac_tree::FxpShiftRoundingMode::ToNearestEven});
}

template <auto Form>
void run_native(benchmark::State& state) {
  const auto shift = static_cast<unsigned>(state.range(0));
  std::vector<uint16_t> lhs;
  std::vector<uint16_t> rhs;
  for (const bf16 x : operands<bf16>(1, 32)) lhs.push_back(x.bits);
  for (const bf16 x : operands<bf16>(2, 32)) rhs.push_back(x.bits);
  size_t pair = 0;
  for (auto _ : state) {
    const auto out = Form(std::span(lhs).subspan(pair * 32, 32), std::span(rhs).subspan(pair * 32, 32), shift, 0);
    benchmark::DoNotOptimize(out);
    pair = (pair + 1) % kPairs;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NativeBf16Scalar(benchmark::State& state) { run_native<npu_mac_tree::native_bf16_mac_tree>(state); }
void BM_NativeBf16Vectorised(benchmark::State& state) {
  if (!npu_mac_tree::native_bf16_vectorized_supported()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  run_native<npu_mac_tree::native_bf16_mac_tree_vectorized>(state);
}

// The baseline: a 32-element f32 dot product per call, in order.
void BM_PlainF32Dot32(benchmark::State& state) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-1.0F, 1.0F);
  std::vector<float> lhs(kPairs * 32);
  std::vector<float> rhs(kPairs * 32);
  for (float& x : lhs) x = value(rng);
  for (float& x : rhs) x = value(rng);
  size_t pair = 0;
  for (auto _ : state) {
    float sum = 0;
    for (size_t i = 0; i < 32; ++i) sum += lhs[pair * 32 + i] * rhs[pair * 32 + i];
    benchmark::DoNotOptimize(sum);
    pair = (pair + 1) % kPairs;
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainF32Dot32);
BENCHMARK(BM_MacTreeE4m3)->Args({32, 1})->Args({32, 32})->Args({64, 1});
BENCHMARK(BM_MacTreeE5m2)->Args({32, 1})->Args({32, 32})->Args({64, 1});
BENCHMARK(BM_MacTreeBf16)->Args({32, 1})->Args({32, 32});
BENCHMARK(BM_MacTreeBf16GeneralPass)->Args({32, 1})->Args({32, 32});
BENCHMARK(BM_NativeBf16Scalar)->Arg(5)->Arg(0);
BENCHMARK(BM_NativeBf16Vectorised)->Arg(5)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
