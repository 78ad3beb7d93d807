// One version query through the compiler bridge (start the stand-in compiler, write the
// framed request, read and decode the reply, reap the child), beside starting /bin/true and
// waiting for it (the baseline: what any exchange pays for its child).
#include <benchmark/benchmark.h>

#include "child_process_support.h"
#include "compiler/version.h"

namespace {

void BM_SpawnTrue(benchmark::State& state) { bench_support::spawn_true(state); }
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond);

void BM_VersionQuery(benchmark::State& state) {
  for (auto _ : state) {
    auto response = compiler::get_compiler_version();
    if (!response) state.SkipWithError(fmt::format("{}", response.error()).c_str());
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_VersionQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

// The stand-in compiler of this build goes first on PATH.
int main(int argc, char** argv) {
  bench_support::put_compiler_stand_in_on_path();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
