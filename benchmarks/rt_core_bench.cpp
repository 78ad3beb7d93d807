// The runtime core's request road against what it is built from:
//   a runner call (tag, request channel, driver, blocking pool, output event, pending table)
//   beside calling the same host model directly;
//   a runner call of the fixture writer's host-add model (1024 f32 elements) through the IR
//   loader, awaited, blocked on and made on the calling thread, beside Sprinter::run of the
//   sprint built from the same model;
//   100 000 submit and receive pairs beside as many ping-pongs of the same buffer over two
//   channels;
//   creating and closing a runtime (which asks the compiler for its version) beside starting
//   /bin/true and waiting for it.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "child_process_support.h"
#include "fixture_support.h"
#include "npu-ir/loader/velmora_ir.h"
#include "rt-core/loader/ir_model_loader.h"
#include "rt-core/queue.h"
#include "rt-core/runner.h"
#include "rt-core/testing/host_models.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"

namespace {

using base::async::block_on;
using base::async::Task;
using rt_core::RtBuffer;

std::vector<RtBuffer> four_bytes() {
  std::vector<RtBuffer> inputs;
  inputs.push_back(RtBuffer::copy_aligned(std::vector<uint8_t>{1, 2, 3, 4}));
  return inputs;
}

constexpr int kElements = 1024;

// The writer's host-add model of kElements floats, written once per process.
const std::shared_ptr<const std::vector<uint8_t>>& host_add_bytes() {
  static const auto bytes = std::make_shared<const std::vector<uint8_t>>(
      bench_support::written_model("host-add --elements " + std::to_string(kElements)));
  return bytes;
}

// A runtime with one registered model (a host test model, or bytes for the IR loader), on a
// runtime of two threads.
struct Fixture {
  base::async::Runtime tasks{2};
  std::optional<rt_core::Runtime> runtime;
  std::optional<rt_core::Session> session;

  explicit Fixture(std::shared_ptr<const std::vector<uint8_t>> model = rt_core::testing::host_model_bytes("add_one"),
                   std::shared_ptr<const rt_core::ModelLoader> loader = nullptr) {
    block_on(tasks,
             [](Fixture& self, std::shared_ptr<const std::vector<uint8_t>> bytes,
                std::shared_ptr<const rt_core::ModelLoader> given) -> Task<void> {
               self.runtime = rt_core::Runtime::create({}, std::move(given)).value();
               rt_core::RunnerConfig config;
               config.runtime = *self.runtime;
               std::vector<rt_core::ModelSource> sources;
               sources.emplace_back(std::move(bytes));
               auto registering = rt_core::register_models(config, std::move(sources));
               self.session.emplace(*co_await std::move(registering));
             }(*this, std::move(model), std::move(loader)));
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
      auto running = runner.run(four_bytes()).task();
      benchmark::DoNotOptimize(co_await std::move(running));
    }
  }(state, fixture));
}
BENCHMARK(BM_RunnerRun)->UseRealTime();

void BM_RunnerRunHostAdd(benchmark::State& state) {
  Fixture fixture(host_add_bytes(), std::make_shared<rt_core::IrModelLoader>());
  const std::vector<std::byte> input = bench_support::quarter_steps(kElements);
  block_on(fixture.tasks, [](benchmark::State& s, Fixture& f, const std::vector<std::byte>& bytes) -> Task<void> {
    const rt_core::Runner runner = rt_core::Runner::make(std::move(*f.session), 0);
    for (auto _ : s) {
      std::vector<RtBuffer> inputs;
      inputs.push_back(RtBuffer::copy_aligned({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
      auto running = runner.run(std::move(inputs)).task();
      auto outputs = co_await std::move(running);
      if (!outputs) s.SkipWithError("the run failed");
      benchmark::DoNotOptimize(outputs);
    }
  }(state, fixture, input));
}
BENCHMARK(BM_RunnerRunHostAdd)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same call as a blocking caller makes it, started for `where`: the task of the call
// blocked on (one block_on per run), or computed right on the calling thread, without a task.
void blocking_host_add_calls(benchmark::State& state, rt_core::RunsOn where) {
  Fixture fixture(host_add_bytes(), std::make_shared<rt_core::IrModelLoader>());
  const std::vector<std::byte> input = bench_support::quarter_steps(kElements);
  const rt_core::Runner runner = block_on(fixture.tasks, [](Fixture& f) -> Task<rt_core::Runner> {
    co_return rt_core::Runner::make(std::move(*f.session), 0);
  }(fixture));
  for (auto _ : state) {
    std::vector<RtBuffer> inputs;
    inputs.push_back(RtBuffer::copy_aligned({reinterpret_cast<const uint8_t*>(input.data()), input.size()}));
    auto call = runner.run(std::move(inputs), where);
    if (where == rt_core::RunsOn::CallingThread && !call.finished()) state.SkipWithError("the call made a task");
    auto outputs = block_on(fixture.tasks, std::move(call));
    if (!outputs) state.SkipWithError("the run failed");
    benchmark::DoNotOptimize(outputs);
  }
}

void BM_RunnerRunHostAddBlocking(benchmark::State& state) { blocking_host_add_calls(state, rt_core::RunsOn::Task); }
BENCHMARK(BM_RunnerRunHostAddBlocking)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunnerRunHostAddOnCallingThread(benchmark::State& state) {
  blocking_host_add_calls(state, rt_core::RunsOn::CallingThread);
}
BENCHMARK(BM_RunnerRunHostAddOnCallingThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SprinterRunHostAdd(benchmark::State& state) {
  npu_ir::VelmoraIr ir = npu_ir::VelmoraIr::load(*host_add_bytes()).value();
  sprinter::SprintBuilder builder =
      block_on(base::async::shared_runtime(),
               sprinter::from_edf_graph(std::get<npu_ir::ir_level::Edf>(std::move(ir)).graph, std::nullopt,
                                        std::nullopt, sprinter::DeviceRef(sprinter::HostRef{}), 1))
          .value();
  const std::shared_ptr<sprinter::DataflowSprint> sprint =
      sprinter::DataflowSprint::build_sequential(std::move(builder)).value();
  const sprinter::Buffer input =
      *sprinter::Buffer::from_vec(sprinter::BufferElementType::F32, bench_support::quarter_steps(kElements));
  for (auto _ : state) {
    sprinter::SprintOutcome outcome =
        block_on(base::async::shared_runtime(), sprinter::Sprinter::run(*sprint, {input}));
    if (!outcome) state.SkipWithError("the run failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_SprinterRunHostAdd)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
BENCHMARK(BM_BufferPingPong)->Iterations(100000)->UseRealTime();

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
BENCHMARK(BM_SubmitReceive)->Iterations(100000)->UseRealTime();

void BM_SpawnTrue(benchmark::State& state) { bench_support::spawn_true(state); }
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMicrosecond);

void BM_RuntimeCreateClose(benchmark::State& state) {
  base::async::Runtime tasks(2);
  for (auto _ : state) {
    block_on(tasks, []() -> Task<void> {
      const rt_core::Runtime runtime = rt_core::Runtime::create({}).value();
      (void)co_await runtime.close();
    }());
  }
}
BENCHMARK(BM_RuntimeCreateClose)->Unit(benchmark::kMicrosecond);

}  // namespace

// The stand-in compiler of this build goes first on PATH; the host models serve every runtime
// created without a loader.
int main(int argc, char** argv) {
  bench_support::put_compiler_stand_in_on_path();
  base::log::set_max_level(base::log::LevelFilter::Warn);
  rt_core::set_default_model_loader(std::make_shared<rt_core::testing::HostModelLoader>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
