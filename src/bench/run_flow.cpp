#include "bench/run_flow.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "bench/bench_config.h"
#include "bench/latency_run.h"
#include "bench/loadgen.h"
#include "bench/model_prepare.h"
#include "bench/throughput_run.h"
#include "npu-ir/graph/edf_graph.h"
#include "rt-common/envs.h"
#include "telemetry/exporter_chrome.h"
#include "telemetry/log_output.h"
#include "telemetry/output_file.h"
#include "telemetry/profiler.h"

namespace bench {

namespace {

constexpr const char* kFlowTarget = "velmora_bench::model_bench";
constexpr size_t kTraceBufferBytes = 8192;
// The most queries whose instants are given room before the run.
constexpr uint64_t kMaxReservedQueries = uint64_t{1} << 16;

// The trace file, created or truncated before anything is logged.
base::Result<telemetry::OutputFile, base::Report> create_trace_file(const std::string& path) {
  base::Result<telemetry::OutputFile, base::IoError> file = telemetry::OutputFile::create(path, kTraceBufferBytes);
  if (!file) return base::unexpected(base::Report(fmt::format("{}", file.error())));
  return std::move(*file);
}

// The Chrome trace of the run's spans into the file, kept while the guard lives.
base::Result<std::unique_ptr<telemetry::DynamicLayerGuard>, base::Report> start_run_trace(telemetry::OutputFile file) {
  std::unique_ptr<telemetry::TelemetryProfiler> profiler = telemetry::TelemetryProfiler::create(
      std::make_unique<telemetry::exporter::chrome::Exporter>(std::move(file)), telemetry::BatchSettings{});
  auto guard = telemetry::enable(telemetry::process_registry(), std::move(profiler));
  if (!guard) return base::unexpected(base::Report(fmt::format("{}", guard.error())));
  return std::move(*guard);
}

// The text log at INFO (verbose) or ERROR, unless the process has its subscriber already. The
// records of the target "telemetry" (version key-values, the spans of runs) are for traces only.
void set_up_run_log(bool verbose) {
  telemetry::LogOutput output;
  output.filter =
      telemetry::LogFilter::from_level(verbose ? base::log::LevelFilter::Info : base::log::LevelFilter::Error)
          .excluding_target("telemetry");
  // A value that is not valid UTF-8 counts as unset, as for every variable the runtime reads.
  const std::optional<std::string> no_colour = rt_common::env_text("NO_COLOR");
  output.ansi_colours = !no_colour || no_colour->empty();
  output.utc_offset = telemetry::local_utc_offset();
  if (!telemetry::install_log_subscriber(output)) {
    VL_WARN(kFlowTarget,
            "A log subscriber is set up already: this run does not set up its own, nor its trace output and report "
            "features");
  }
}

// The end conditions of the run's experiment.
ExperimentConfig experiment_of(const BenchConfig& config) {
  if (config.until_fail.value_or(false)) return ExperimentConfig{true, 0, Duration::zero()};
  if (config.min_query_count) return ExperimentConfig{false, *config.min_query_count, Duration::zero()};
  const uint64_t count = config.input_count ? *config.input_count : config.inputs.value_or(1);
  return ExperimentConfig{false, count, config.min_duration.value_or(Duration::zero())};
}

base::Result<Loadgen, base::Report> loadgen_of(const BenchConfig& config, std::shared_ptr<std::atomic<bool>> running) {
  WorkloadConfig workload = VL_TRY(
      workload_from_options(config.target_qps, config.target_ratio, config.sleep_time, config.min_active_duration));
  return Loadgen(experiment_of(config), workload, config.input_count, config.batch_size, std::move(running));
}

void open_config_span(const std::string& model_path) {
  base::log::Span span(base::log::Level::Info, "telemetry", "BenchConfig");
  span.field("cat", std::string_view("velmora-bench")).field("model_path", std::string_view(model_path));
  const base::log::SpanGuard entered = span.enter();
}

base::async::Task<base::Result<InstantLists, base::Report>> run_road(const BenchConfig& config, BenchWorkload workload,
                                                                     std::shared_ptr<BenchStats> stats,
                                                                     std::shared_ptr<std::atomic<bool>> running,
                                                                     const DeviceListParser& parse_devices) {
  // A hint for the instant lists' room: a count far beyond what a run reaches takes no memory
  // before its queries do.
  const uint64_t capacity = std::min(expected_query_count(config), kMaxReservedQueries);
  if (workload == BenchWorkload::Latency) {
    base::Result<Loadgen, base::Report> loadgen = loadgen_of(config, running);
    if (!loadgen) co_return base::unexpected(std::move(loadgen).error());
    base::Result<npu_ir::EdfGraph, base::Report> graph = compile_model(config.model_path);
    if (!graph) co_return base::unexpected(std::move(graph).error());
    auto latency =
        run_latency_road(std::move(*graph), std::move(*loadgen), std::move(stats), std::move(running), capacity);
    co_return co_await std::move(latency);
  }
  rt_common::RuntimeConfig runtime_config;
  if (config.devices) {
    auto parsed = parse_devices(std::move(runtime_config), *config.devices);
    if (!parsed) co_return base::unexpected(base::Report(fmt::format("{}", parsed.error())));
    runtime_config = std::move(*parsed);
  }
  auto prepared = prepare_runtime(config, std::move(runtime_config));
  if (!prepared) co_return base::unexpected(std::move(prepared).error());
  base::Result<Loadgen, base::Report> loadgen = loadgen_of(config, running);
  if (!loadgen) co_return base::unexpected(std::move(loadgen).error());
  auto throughput = run_throughput_road(std::move(prepared->first), std::move(prepared->second), config.model_path,
                                        std::move(*loadgen), std::move(stats), std::move(running), capacity);
  co_return co_await std::move(throughput);
}

}  // namespace

uint64_t expected_query_count(const BenchConfig& config) {
  const uint64_t count = config.min_query_count.value_or(1);
  const uint64_t batch = config.batch_size.value_or(1);
  return count / batch + (count % batch != 0 ? 1 : 0);
}

base::async::Task<base::Result<BenchResult, base::Report>> run_model_bench(BenchConfig config, BenchWorkload workload,
                                                                           std::shared_ptr<std::atomic<bool>> running,
                                                                           DeviceListParser parse_devices) {
  if (config.batch_size == uint64_t{0}) {
    co_return base::unexpected(base::Report(BenchError{BenchErrorKind::InvalidBatchSize}.display_text()));
  }
  std::optional<base::Result<telemetry::OutputFile, base::Report>> trace_file;
  if (config.trace_output) trace_file.emplace(create_trace_file(*config.trace_output));
  if (trace_file && !*trace_file) co_return base::unexpected(std::move(*trace_file).error());
  set_up_run_log(config.verbose);
  std::unique_ptr<telemetry::DynamicLayerGuard> trace;
  if (trace_file) {
    base::Result<std::unique_ptr<telemetry::DynamicLayerGuard>, base::Report> started =
        start_run_trace(std::move(**trace_file));
    if (!started) co_return base::unexpected(std::move(started).error());
    trace = std::move(*started);
  }
  open_config_span(config.model_path);
  auto stats = std::make_shared<BenchStats>(workload, config.batch_size);
  auto running_road = run_road(config, workload, stats, std::move(running), parse_devices);
  base::Result<InstantLists, base::Report> road = co_await std::move(running_road);
  if (!road) co_return base::unexpected(std::move(road).error());
  InstantLists lists = std::move(*road);
  if (stats.use_count() != 1) base::panic("BenchStats should be not shared at this point");
  if (stats->failure()) {
    co_return base::unexpected(
        base::Report(BenchError{BenchErrorKind::SprinterError, stats->completed_request_count()}.display_text()));
  }
  stats->record_elapsed_times(std::move(lists.submissions), std::move(lists.completions));
  trace.reset();
  co_return BenchResult::from_stats(std::move(stats));
}

}  // namespace bench
