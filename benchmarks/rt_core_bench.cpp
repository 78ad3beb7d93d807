// The runtime core's request road against what it is built from:
//   a runner call (tag, request channel, driver, blocking pool, output event, pending table)
//   beside calling the same host model directly;
//   a submit and receive pair beside a ping-pong of the same buffer over two channels;
//   creating and closing a runtime (which asks the compiler for its version) beside starting
//   /bin/true and waiting for it.
#include <benchmark/benchmark.h>

#include "base/async/task.h"
#include "base/event.h"
#include "child_process_support.h"
#include "rt-core/queue.h"
#include "rt-core/runner.h"
#include "rt-core/testing/host_models.h"

namespace {

using base::async::block_on;
using base::async::Task;
using rt_core::RtBuffer;

std::vector<RtBuffer> four_bytes() {
  std::vector<RtBuffer> inputs;
  inputs.push_back(RtBuffer::copy_aligned(std::vector<uint8_t>{1, 2, 3, 4}));
  return inputs;
}

// A runtime with one registered host model, on a runtime of two threads.
struct Fixture {
  base::async::Runtime tasks{2};
  std::optional<rt_core::Runtime> runtime;
  std::optional<rt_core::Session> session;

  Fixture() {
    block_on(tasks, [](Fixture& self) -> Task<void> {
      self.runtime = *rt_core::Runtime::create({});
      rt_core::RunnerConfig config;
      config.runtime = *self.runtime;
      std::vector<rt_core::ModelSource> sources;
      sources.emplace_back(rt_core::testing::host_model_bytes("add_one"));
      auto registering = rt_core::register_models(config, std::move(sources));
      self.session.emplace(*co_await std::move(registering));
    }(*this));
  }
  ~Fixture() {
    block_on(tasks, [](Fixture& self) -> Task<void> { (void)co_await self.runtime->close(); }(*this));
  }
};

void BM_ModelRunDirect(benchmark::State& state) {
  const rt_core::testing::HostModelLoader loader;
  const auto model = *loader.load(rt_core::load_model_record(rt_core::testing::host_model_bytes("add_one"), {}), {});
  for (auto _ : state) benchmark::DoNotOptimize(model->run(four_bytes()));
}
BENCHMARK(BM_ModelRunDirect)->UseRealTime();

void BM_RunnerRun(benchmark::State& state) {
  Fixture fixture;
  block_on(fixture.tasks, [](benchmark::State& s, Fixture& f) -> Task<void> {
    const rt_core::Runner runner = rt_core::Runner::make(std::move(*f.session), 0);
    for (auto _ : s) {
      auto running = runner.run(four_bytes());
      benchmark::DoNotOptimize(co_await std::move(running));
    }
  }(state, fixture));
}
BENCHMARK(BM_RunnerRun)->UseRealTime();

Task<void> echo(base::async::Receiver<RtBuffer> requests, base::async::Sender<RtBuffer> replies) {
  while (std::optional<RtBuffer> value = co_await requests.recv()) {
    auto sending = replies.send(std::move(*value));
    if (!co_await std::move(sending)) break;
  }
}

void BM_BufferPingPong(benchmark::State& state) {
  base::async::Runtime tasks(2);
  auto [requests, inbox] = base::async::channel<RtBuffer>(16);
  auto [replies, outbox] = base::async::channel<RtBuffer>(16);
  auto echoing = base::async::spawn(tasks, echo(std::move(inbox), std::move(replies)));
  block_on(
      tasks,
      [](benchmark::State& s, base::async::Sender<RtBuffer> out, base::async::Receiver<RtBuffer> back) -> Task<void> {
        for (auto _ : s) {
          auto sending = out.send(std::move(four_bytes()[0]));
          (void)co_await std::move(sending);
          benchmark::DoNotOptimize(co_await back.recv());
        }
      }(state, std::move(requests), std::move(outbox)));
  (void)block_on(tasks, echoing.join());
}
BENCHMARK(BM_BufferPingPong)->UseRealTime();

void BM_SubmitReceive(benchmark::State& state) {
  Fixture fixture;
  block_on(fixture.tasks, [](benchmark::State& s, Fixture& f) -> Task<void> {
    auto [submitter, receiver] = rt_core::make_queue(std::move(*f.session), 0);
    uint64_t tag = 0;
    for (auto _ : s) {
      auto submitting = submitter.submit(four_bytes(), tag++);
      (void)co_await std::move(submitting);
      auto receiving = receiver.recv();
      benchmark::DoNotOptimize(co_await std::move(receiving));
    }
  }(state, fixture));
}
BENCHMARK(BM_SubmitReceive)->UseRealTime();

void BM_SpawnTrue(benchmark::State& state) { bench_support::spawn_true(state); }
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond);

void BM_RuntimeCreateClose(benchmark::State& state) {
  base::async::Runtime tasks(2);
  for (auto _ : state) {
    block_on(tasks, []() -> Task<void> {
      const rt_core::Runtime runtime = *rt_core::Runtime::create({});
      (void)co_await runtime.close();
    }());
  }
}
BENCHMARK(BM_RuntimeCreateClose)->Unit(benchmark::kMicrosecond);

}  // namespace

// The stand-in compiler of this build goes first on PATH; the host models serve every runtime.
int main(int argc, char** argv) {
  bench_support::put_compiler_stand_in_on_path();
  base::log::set_max_level(base::log::LevelFilter::Warn);
  rt_core::set_default_model_loader(std::make_shared<rt_core::testing::HostModelLoader>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
