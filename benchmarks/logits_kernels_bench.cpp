// The logits kernels of the decoding strategies over [128, 128256] f32 (one vocabulary row per
// request of a large decode batch), on one thread: argmax per row and softmax per row, in
// place, on the scalar path and the AVX2 path, beside a memcpy of the same bytes (the floor of
// a pass over the data). benchmarks/logits_kernels_baseline.py runs numpy.argmax and
// single-threaded torch on the same array.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "generator/kernels/logits_kernels.h"

namespace {

using generator::ArrayView;
using generator::KernelPath;

constexpr std::uint64_t kRows = 128;
constexpr std::uint64_t kVocabulary = 128256;

// Element i, as the baseline computes it: values in [-10, 10].
std::vector<float> logits() {
  std::vector<float> v(kRows * kVocabulary);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<float>(static_cast<std::int64_t>((i * 7919) % 2001) - 1000) / 100.0F;
  }
  return v;
}

void argmax_rows(benchmark::State& state, KernelPath path) {
  const std::vector<float> rows = logits();
  const ArrayView<const float, 2> view{rows.data(), {kRows, kVocabulary}, {kVocabulary, 1}};
  for (auto _ : state) benchmark::DoNotOptimize(generator::argmax(view, 1, path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows.size() * sizeof(float)));
}

// In place on the same rows each time: after the first call they hold probabilities, which
// cost the same to turn into probabilities again.
void softmax_rows(benchmark::State& state, KernelPath path) {
  std::vector<float> rows = logits();
  const ArrayView<float, 2> view{rows.data(), {kRows, kVocabulary}, {kVocabulary, 1}};
  for (auto _ : state) {
    generator::softmax_inplace(view, 1, path);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows.size() * sizeof(float)));
}

void memcpy_rows(benchmark::State& state) {
  const std::vector<float> rows = logits();
  std::vector<float> copy(rows.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), rows.data(), rows.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows.size() * sizeof(float)));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, KernelPath>> paths{{"scalar", KernelPath::Scalar}};
  if (generator::kernel_path() == KernelPath::Avx2) paths.emplace_back("avx2", KernelPath::Avx2);
  for (const auto& [name, path] : paths) {
    benchmark::RegisterBenchmark(("argmax/128x128256/" + name).c_str(), argmax_rows, path)->UseRealTime();
    benchmark::RegisterBenchmark(("softmax/128x128256/" + name).c_str(), softmax_rows, path)->UseRealTime();
  }
  benchmark::RegisterBenchmark("memcpy/128x128256", memcpy_rows)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
