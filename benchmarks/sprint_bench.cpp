// Sprints of a host model: a run of Sprinter::run on the host-add model of the fixture writer
// (1024 f32 elements, one host node adding a weight to the input), with and without its
// telemetry spans, and made on the calling thread without a task, beside a direct call of the
// host executor on the same graph and input, and the runs of 8 callers at once on one sprint
// (items per second over all callers).
// sprint_baseline.py prints numpy's add beside them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/event.h"
#include "fixture_support.h"
#include "npu-executor-common/executor/supertask_graph.h"
#include "npu-ir/loader/velmora_ir.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"

namespace {

constexpr int kElements = 1024;

// The graph of the writer's host-add model of kElements floats, written once per process.
const npu_ir::EdfGraph& model() {
  static const npu_ir::EdfGraph graph =
      bench_support::written_edf_graph("host-add --elements " + std::to_string(kElements));
  return graph;
}

std::shared_ptr<sprinter::DataflowSprint> sprint_of(uint8_t max_multiplicity) {
  sprinter::SprintBuilder builder =
      base::async::block_on(base::async::shared_runtime(),
                            sprinter::from_edf_graph(model(), std::nullopt, std::nullopt,
                                                     sprinter::DeviceRef(sprinter::HostRef{}), max_multiplicity))
          .value();
  return sprinter::DataflowSprint::build_sequential(std::move(builder)).value();
}

void run_once(benchmark::State& state, sprinter::DataflowSprint& sprint, const sprinter::Buffer& input) {
  sprinter::SprintOutcome outcome =
      base::async::block_on(base::async::shared_runtime(), sprinter::Sprinter::run(sprint, {input}));
  if (!outcome) state.SkipWithError("the run failed");
  benchmark::DoNotOptimize(outcome);
}

void BM_SprinterRunHostAdd(benchmark::State& state) {
  const std::shared_ptr<sprinter::DataflowSprint> sprint = sprint_of(1);
  const sprinter::Buffer input =
      *sprinter::Buffer::from_vec(sprinter::BufferElementType::F32, bench_support::quarter_steps(kElements));
  for (auto _ : state) run_once(state, *sprint, input);
}
BENCHMARK(BM_SprinterRunHostAdd)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same runs with INFO disabled: the runs open no telemetry spans.
void BM_SprinterRunHostAddNoSpans(benchmark::State& state) {
  const std::shared_ptr<sprinter::DataflowSprint> sprint = sprint_of(1);
  const sprinter::Buffer input =
      *sprinter::Buffer::from_vec(sprinter::BufferElementType::F32, bench_support::quarter_steps(kElements));
  const base::log::LevelFilter level = base::log::max_level();
  base::log::set_max_level(base::log::LevelFilter::Warn);
  for (auto _ : state) run_once(state, *sprint, input);
  base::log::set_max_level(level);
}
BENCHMARK(BM_SprinterRunHostAddNoSpans)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same runs made on the calling thread, as a blocking caller makes them: no task.
void BM_SprinterRunHostAddOnCallingThread(benchmark::State& state) {
  const std::shared_ptr<sprinter::DataflowSprint> sprint = sprint_of(1);
  const sprinter::Buffer input =
      *sprinter::Buffer::from_vec(sprinter::BufferElementType::F32, bench_support::quarter_steps(kElements));
  for (auto _ : state) {
    base::async::Started<sprinter::SprintOutcome> call =
        sprinter::Sprinter::run(*sprint, {input}, base::async::RunsOn::CallingThread);
    if (!call.finished()) state.SkipWithError("the run was left to a task");
    sprinter::SprintOutcome outcome = base::async::block_on(base::async::shared_runtime(), std::move(call));
    if (!outcome) state.SkipWithError("the run failed");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_SprinterRunHostAddOnCallingThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_DirectCalculateHostAdd(benchmark::State& state) {
  const auto& cpu = std::get<npu_ir::edf_node::Cpu>(model().nodes.at(0));
  const std::vector<std::byte> bytes = bench_support::quarter_steps(kElements);
  const npu_ir_common::IrBuffer input = npu_ir_common::IrBuffer::from_slice(std::span<const std::byte>(bytes));
  for (auto _ : state) {
    std::vector<npu_ir_common::IrBuffer> inputs{input};
    auto results = npu_executor_common::edf::calculate_supertask_graph(cpu.graph, std::move(inputs));
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_DirectCalculateHostAdd)->UseRealTime()->Unit(benchmark::kMicrosecond);

// 8 callers on one sprint that admits 8 runs at once.
void BM_SprinterRunConcurrent(benchmark::State& state) {
  static std::shared_ptr<sprinter::DataflowSprint> sprint;
  static std::unique_ptr<sprinter::Buffer> input;
  if (state.thread_index() == 0) {
    sprint = sprint_of(8);
    input = std::make_unique<sprinter::Buffer>(
        *sprinter::Buffer::from_vec(sprinter::BufferElementType::F32, bench_support::quarter_steps(kElements)));
  }
  for (auto _ : state) run_once(state, *sprint, *input);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    sprint.reset();
    input.reset();
  }
}
BENCHMARK(BM_SprinterRunConcurrent)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
