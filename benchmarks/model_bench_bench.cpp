// The benchmark's own runs on an emulated card, each beside what it is built on, in the same
// process on the same model (the fixture writer's npu-add model, 8 floats per input):
//   a latency run of 10 000 queries (BenchRunner's road: a sprint on its own thread, one
//   query at a time, paced by the load generator) beside a bare loop of Sprinter::run on a
//   sprint of the same graph for the same device (goal: within 1.1x per query);
//   a throughput run of 10 000 queries (a runtime's queue session, fed by the submission
//   task) beside the runtime core's submit/receive ping-pong on the same model (goal: within
//   1.1x per query).
// Each row is the median of three rounds; VELMORA_BENCH_QUICK=1 runs one round of 50 queries.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "bench/bench_config.h"
#include "bench/model_prepare.h"
#include "bench/run_flow.h"
#include "emulated_tree_support.h"
#include "fixture_support.h"
#include "hal2/testing/library_path.h"
#include "npu-ir/graph/edf_graph.h"
#include "npu-ir/loader/velmora_ir.h"
#include "rt-core/queue.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point start, uint64_t queries) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(queries);
}

// A card of one chip in a temporary tree, its device named by the environment, the stand-in
// compiler on PATH, and the model in a file beside the tree.
struct EmulatedCard {
  fs::path root;
  fs::path model;

  EmulatedCard() : root(bench_support::new_emulated_tree("velmora-model-bench")) {
    ::setenv("VELMORA_DEVICES", "npu0pe0", 1);
    const std::string path =
        (bench_support::build_dir() / "platform/compiler-bridge/bin").string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    model = root / "npu-add.ir";
    const std::vector<uint8_t> bytes = bench_support::written_model("npu-add --count 8");
    std::ofstream(model, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// Microseconds per query of a run of the benchmark.
double bench_run_micros(const EmulatedCard& card, bench::BenchWorkload workload, uint64_t queries) {
  bench::BenchConfig config;
  config.model_path = card.model.string();
  config.min_query_count = queries;
  config.input_count = queries;
  auto running = std::make_shared<std::atomic<bool>>(true);
  base::Result<bench::BenchResult, base::Report> result = base::async::block_on(
      base::async::shared_runtime(),
      bench::run_model_bench(config, workload, running, [](rt_common::RuntimeConfig given, std::string_view) {
        return base::Result<rt_common::RuntimeConfig, rt_common::RuntimeCoreError>(std::move(given));
      }));
  if (!result) throw std::runtime_error(result.error().message());
  return 1e6 / result->qps();
}

base::async::Task<void> run_sprint_loop(sprinter::DataflowSprint& sprint, const std::vector<sprinter::Buffer>& inputs,
                                        uint64_t queries) {
  for (uint64_t i = 0; i < queries; ++i) {
    base::async::Started<sprinter::SprintOutcome> started =
        sprinter::Sprinter::run(sprint, inputs, base::async::RunsOn::CallingThread);
    if (started.finished()) {
      if (!std::move(started).value()) throw std::runtime_error("a sprint run failed");
      continue;
    }
    auto rest = std::move(started).task();
    if (!co_await std::move(rest)) throw std::runtime_error("a sprint run failed");
  }
}

// Microseconds per query of Sprinter::run in a loop on a single-threaded runtime.
double sprint_loop_micros(const EmulatedCard& card, uint64_t queries) {
  std::ifstream file(card.model, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  npu_ir::EdfGraph graph = std::get<npu_ir::ir_level::Edf>(npu_ir::VelmoraIr::load(bytes).value()).graph;
  const std::vector<sprinter::Buffer> inputs = bench::prepare_sprinter_inputs(graph).value();
  sprinter::DeviceRef core = sprinter::DeviceRef::resolve(sprinter::Device(sprinter::NpuDevice::single(0, 0))).value();
  base::async::Runtime runtime(1);
  sprinter::SprintBuilder builder =
      base::async::block_on(runtime,
                            sprinter::from_edf_graph(std::move(graph), std::nullopt, std::nullopt, std::move(core), 1))
          .value();
  std::shared_ptr<sprinter::DataflowSprint> sprint =
      sprinter::DataflowSprint::build_sequential(std::move(builder)).value();
  const Clock::time_point start = Clock::now();
  base::async::block_on(runtime, run_sprint_loop(*sprint, inputs, queries));
  return micros_since(start, queries);
}

base::async::Task<double> ping_pong(const EmulatedCard& card, uint64_t queries) {
  rt_core::RunnerConfig config;
  // The runtime the benchmark's road makes for a configuration of defaults: one I/O thread.
  rt_common::RuntimeConfig runtime_config;
  runtime_config.io_thread_num = 1;
  config.runtime = rt_core::Runtime::create(std::move(runtime_config)).value();
  config.settings.input_queue_size = 1000;
  std::vector<rt_core::ModelSource> sources{rt_core::ModelSource(card.model)};
  auto registering = rt_core::register_models(config, std::move(sources));
  base::Result<rt_core::Session, rt_common::RuntimeCoreError> session = co_await std::move(registering);
  if (!session) throw std::runtime_error("registration failed");
  auto [submitter, receiver] = rt_core::make_queue(std::move(*session), 0);
  std::vector<std::vector<rt_core::RtBuffer>> inputs(queries);
  for (std::vector<rt_core::RtBuffer>& query : inputs) {
    for (const rt_common::TensorDesc& desc : submitter.io().input_descs()) {
      query.push_back(rt_core::RtBuffer::random(*desc.byte_size()).value());
    }
  }
  const Clock::time_point start = Clock::now();
  for (uint64_t i = 0; i < queries; ++i) {
    auto submitting = submitter.submit(std::move(inputs[i]), i);
    if (!co_await std::move(submitting)) throw std::runtime_error("a submission failed");
    auto receiving = receiver.recv();
    base::Result<std::optional<rt_core::Completion>, rt_core::FailedRequest> completed = co_await std::move(receiving);
    if (!completed || !*completed) throw std::runtime_error("a request failed");
  }
  const double micros = micros_since(start, queries);
  (void)co_await receiver.close();
  (void)co_await std::get<rt_core::Runtime>(config.runtime).close();
  co_return micros;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_row(const char* what, double ours, const char* baseline_name, double baseline) {
  std::printf("%-44s %10.1f us/query   %-36s %10.1f us/query   %.2fx\n", what, ours, baseline_name, baseline,
              ours / baseline);
}

}  // namespace

// The emulator's libraries of this build go on the library path (the benchmark runs itself
// again with it).
int main() {
  if (!hal2::testing::put_on_library_path((bench_support::emulator_dir() / "lib").string())) return 1;
  const char* quick_setting = std::getenv("VELMORA_BENCH_QUICK");
  const bool quick = quick_setting != nullptr && std::string(quick_setting) == "1";
  const uint64_t queries = quick ? 50 : 10'000;
  // Each side runs once per round, the two alternating, so that a loaded machine slows both
  // alike; the rows give the medians of the rounds.
  const int rounds = quick ? 1 : 3;
  const EmulatedCard card;
  std::vector<double> latency, bare, throughput, pairs;
  for (int round = 0; round < rounds; ++round) {
    latency.push_back(bench_run_micros(card, bench::BenchWorkload::Latency, queries));
    bare.push_back(sprint_loop_micros(card, queries));
    throughput.push_back(bench_run_micros(card, bench::BenchWorkload::Throughput, queries));
    pairs.push_back(base::async::block_on(base::async::shared_runtime(), ping_pong(card, queries)));
  }
  std::printf("%llu queries a run, medians of %d rounds\n", static_cast<unsigned long long>(queries), rounds);
  print_row("latency run (BenchRunner's road)", median(latency), "bare Sprinter::run loop", median(bare));
  print_row("throughput run (BenchRunner's road)", median(throughput), "submit/receive ping-pong", median(pairs));
  return 0;
}
