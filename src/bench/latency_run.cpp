#include "bench/latency_run.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/oneshot.h"
#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/debug.h"
#include "base/panic.h"
#include "bench/model_prepare.h"
#include "bench/spinner.h"
#include "device-runtime/config.h"
#include "npu-ir/graph/edf_graph.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/device/env_devices.h"
#include "sprinter/edf/from_edf_graph.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/sprinter_run.h"

namespace bench {

namespace {

using LatencyOutcome = base::Result<InstantLists, base::Report>;

// What the latency thread hands back: its outcome, or the exception that ended it.
struct LatencyThreadEnd {
  std::optional<LatencyOutcome> outcome;
  std::exception_ptr failure;
};

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The first device of the environment whose chip the device tree holds.
base::Result<sprinter::NpuDevice, base::Report> first_available_npu_device() {
  const base::Result<std::vector<sprinter::NpuDevice>, sprinter::NpuError>& devices = sprinter::env_devices();
  if (!devices) {
    return base::unexpected(
        base::Report(fmt::format("Failed to enumerate NPU devices: {:?}", base::dbg(devices.error()))));
  }
  const std::filesystem::path tree = device_runtime::config::device_root() / "mrvt";
  for (const sprinter::NpuDevice& device : *devices) {
    std::error_code ignored;
    if (std::filesystem::exists(tree / fmt::format("npu{}mgmt", device.device_idx), ignored)) return device;
  }
  return base::unexpected(base::Report("No available NPU device"));
}

// The measured loop over a sprint built from the graph for the device, on the given inputs.
base::async::Task<base::Result<void, base::Report>> run_sprinter_direct(npu_ir::EdfGraph graph, const Loadgen& loadgen,
                                                                        BenchStats& stats, sprinter::DeviceRef core,
                                                                        const std::vector<sprinter::Buffer>& inputs,
                                                                        InstantLists& lists) {
  Spinner spinner;
  auto building = sprinter::from_edf_graph(std::move(graph), std::nullopt, std::nullopt, std::move(core), 1);
  base::Result<sprinter::SprintBuilder, sprinter::EdfBuildError> builder = co_await std::move(building);
  if (!builder) co_return base::unexpected(base::Report(fmt::format("{}", builder.error())));
  base::Result<std::shared_ptr<sprinter::DataflowSprint>, sprinter::SprintBuildError> sprint =
      sprinter::DataflowSprint::build_sequential(std::move(*builder));
  if (!sprint) co_return base::unexpected(base::Report(fmt::format("{}", sprint.error())));
  write_stderr("Built a sprinter, running...\n");
  stats.start_inference_phase();
  while (std::optional<WorkBatch> batch = co_await loadgen.recv_works()) {
    const Instant arrived = Clock::now();
    if (batch->empty()) base::panic("index out of bounds: the len is 0 but the index is 0");
    QueryKey key{batch->front().id};
    spinner.tick(batch->front().id + 1);
    stats.add_wasted_time(saturating_elapsed(arrived, Clock::now()));
    lists.submissions.emplace_back(key, Clock::now());
    base::async::Started<sprinter::SprintOutcome> started =
        sprinter::Sprinter::run(**sprint, inputs, base::async::RunsOn::CallingThread);
    std::optional<sprinter::SprintOutcome> outcome;
    if (started.finished()) {
      outcome.emplace(std::move(started).value());
    } else {
      auto running = std::move(started).task();
      outcome.emplace(co_await std::move(running));
    }
    const bool ok = outcome->has_value();
    if (!ok) {
      write_stderr(
          fmt::format("\nAn error occurred in the sprinter. Abort execution.\n{:?}\n", base::dbg(outcome->error())));
    }
    outcome.reset();
    lists.completions.emplace_back(std::move(key), Clock::now());
    AckMessage acks;
    acks.reserve(batch->size());
    for (const Work& work : *batch) acks.push_back(WorkAck{work.id, ok});
    if (base::Result<void, base::Report> sent = loadgen.complete(std::move(acks)); !sent) co_return sent;
    stats.add_completed_request();
    if (!ok) stats.mark_failure();
  }
  write_stderr("\nSprint ran, winding down...\n");
  stats.end_inference_phase();
  co_return base::Result<void, base::Report>();
}

LatencyOutcome run_latency_thread(npu_ir::EdfGraph graph, Loadgen loadgen, BenchStats& stats, uint64_t capacity) {
  const sprinter::NpuDevice device = VL_TRY(first_available_npu_device());
  InstantLists lists;
  lists.submissions.reserve(capacity);
  lists.completions.reserve(capacity);
  // The generator's thread ends once every handle of its channels is gone: the handle is
  // released before the wait for that thread.
  std::future<base::Result<std::string, base::Report>> generator;
  base::Result<void, base::Report> ran;
  {
    const Loadgen handle = std::move(loadgen);
    generator = handle.spawn();
    // The inputs are made and the device is opened on this thread, outside any task runtime:
    // opening starts the device's worker and waits for it.
    const std::vector<sprinter::Buffer> inputs = VL_TRY(prepare_sprinter_inputs(graph));
    base::Result<sprinter::DeviceRef, sprinter::NpuError> core = sprinter::DeviceRef::resolve(sprinter::Device(device));
    if (!core) return base::unexpected(base::Report(fmt::format("{}", core.error())));
    base::async::Runtime runtime(1);
    ran = base::async::block_on(runtime,
                                run_sprinter_direct(std::move(graph), handle, stats, std::move(*core), inputs, lists));
  }
  // A fault that stopped the generator is the run's, whatever the loop saw after it.
  (void)generator.get();
  VL_TRY(std::move(ran));
  return lists;
}

// Stops the generator when the road's task goes before the thread has ended.
struct StopUnlessEnded {
  explicit StopUnlessEnded(std::shared_ptr<std::atomic<bool>> flag) : running(std::move(flag)) {}
  StopUnlessEnded(const StopUnlessEnded&) = delete;
  StopUnlessEnded& operator=(const StopUnlessEnded&) = delete;
  ~StopUnlessEnded() {
    if (!ended) running->store(false);
  }

  std::shared_ptr<std::atomic<bool>> running;
  bool ended = false;
};

}  // namespace

base::async::Task<LatencyOutcome> run_latency_road(npu_ir::EdfGraph graph, Loadgen loadgen,
                                                   std::shared_ptr<BenchStats> stats,
                                                   std::shared_ptr<std::atomic<bool>> running, uint64_t capacity) {
  auto [reply, answer] = base::async::oneshot<LatencyThreadEnd>();
  try {
    std::thread([graph = std::move(graph), loadgen = std::move(loadgen), stats = std::move(stats), capacity,
                 reply = std::move(reply)]() mutable {
      LatencyThreadEnd end;
      try {
        end.outcome.emplace(run_latency_thread(std::move(graph), std::move(loadgen), *stats, capacity));
      } catch (...) {
        end.failure = std::current_exception();
      }
      stats.reset();
      (void)std::move(reply).send(std::move(end));
    }).detach();
  } catch (const std::system_error&) {
    base::panic("failed to spawn thread");
  }
  StopUnlessEnded stop(std::move(running));
  base::Result<LatencyThreadEnd, base::async::RecvError> ended = co_await answer.recv();
  stop.ended = true;
  if (!ended) base::panic("the latency thread ended without its outcome");
  if (ended->failure) std::rethrow_exception(ended->failure);
  co_return std::move(*ended->outcome);
}

}  // namespace bench
