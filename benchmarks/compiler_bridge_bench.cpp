// One version query through the compiler bridge (start the stand-in compiler, write the
// framed request, read and decode the reply, reap the child), beside starting /bin/true and
// waiting for it (the baseline: what any exchange pays for its child).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "compiler/version.h"

extern char** environ;

namespace {

void BM_SpawnTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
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
  const std::filesystem::path bin =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "platform/compiler-bridge/bin";
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
