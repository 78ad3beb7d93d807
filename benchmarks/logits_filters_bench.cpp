// The top-k (k = 50) and top-p (p = 0.9) logits filters over one [1, 128256] f32 row, on one
// thread, each call on a fresh copy of the row (the copy is timed too, as the baseline's
// masked_fill allocates its output). benchmarks/logits_filters_baseline.py times
// single-threaded torch.topk, torch.sort + cumsum and the reference decoder's top-p warper on
// the same row.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "generator/frontend/v1/logits_process.h"

namespace {

using generator::ArrayView;

constexpr std::uint64_t kVocabulary = 128256;

// Element i, as the baseline computes it: values in [-10, 10].
std::vector<float> logits() {
  std::vector<float> v(kVocabulary);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<float>(static_cast<std::int64_t>((i * 7919) % 2001) - 1000) / 100.0F;
  }
  return v;
}

void filter_row(benchmark::State& state, generator::SamplingParams params) {
  const auto list = generator::LogitsProcessorList::build(params, 0, {});
  if (!list) {
    state.SkipWithError(list.error().display().c_str());
    return;
  }
  const std::vector<float> row = logits();
  std::vector<float> work(row.size());
  const ArrayView<float, 2> view{work.data(), {1, kVocabulary}, {kVocabulary, 1}};
  for (auto _ : state) {
    work = row;
    benchmark::DoNotOptimize(list->apply({nullptr, {1, 0}, {0, 1}}, view));
    benchmark::ClobberMemory();
  }
}

}  // namespace

int main(int argc, char** argv) {
  generator::SamplingParams top_k;
  top_k.top_k = 50;
  generator::SamplingParams top_p;
  top_p.top_p = 0.9F;
  benchmark::RegisterBenchmark("top_k_50/128256", filter_row, top_k)->UseRealTime();
  benchmark::RegisterBenchmark("top_p_0.9/128256", filter_row, top_p)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
