// The cost of a span (created, entered, left and closed on one thread) beside an empty loop:
// at a disabled level, under the process's usual subscriber (the text log above the empty
// layer registry, which records no span: the span is quiet), with the layer registry alone as
// the subscriber (which records spans: the span is announced), and with one profiler whose
// exporter discards what it receives (so that the figure is the
// emitting thread's share; its queue is large enough that no span is dropped). Then the Chrome trace exporter's
// throughput on spans shaped like the runtime's; chrome_trace_baseline.py times Python's json.dumps on the same events.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "base/event.h"
#include "telemetry/exporter_chrome.h"
#include "telemetry/log_output.h"
#include "telemetry/profiler.h"

namespace {

using base::log::Level;
using base::log::Span;

class DiscardingExporter final : public telemetry::SpanExporter {
 public:
  telemetry::ExportResult export_spans(std::vector<telemetry::SpanData>) override { return {}; }
};

// Installs a subscriber as the process's, at level Info, for the benchmark's run.
class Installed {
 public:
  explicit Installed(std::shared_ptr<base::log::Subscriber> subscriber)
      : previous_(base::log::set_subscriber(std::move(subscriber))) {
    base::log::set_max_level(base::log::LevelFilter::Info);
  }
  ~Installed() { base::log::set_subscriber(previous_); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  std::shared_ptr<base::log::Subscriber> previous_;
};

// The layer registry alone as the process's subscriber.
class InstalledRegistry {
 public:
  std::shared_ptr<telemetry::DynamicRegistryLayer> registry = std::make_shared<telemetry::DynamicRegistryLayer>();

 private:
  Installed installed_{registry};
};

void run_spans(benchmark::State& state) {
  for (auto _ : state) {
    auto span = Span(Level::Info, "telemetry", "Sprint::run").enter();
    benchmark::DoNotOptimize(&span);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EmptyLoop(benchmark::State& state) {
  uint64_t count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(++count);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyLoop);

void BM_SpanAtDisabledLevel(benchmark::State& state) {
  InstalledRegistry installed;
  for (auto _ : state) {
    auto span = Span(Level::Debug, "telemetry", "Sprint::run").enter();
    benchmark::DoNotOptimize(&span);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpanAtDisabledLevel);

void BM_SpanUnderTheTextLog(benchmark::State& state) {
  telemetry::LogOutput output;
  output.out = stderr;
  const Installed installed(
      std::make_shared<telemetry::SubscriberStack>(std::make_shared<telemetry::LogTextLayer>(output), output.filter));
  run_spans(state);
}
BENCHMARK(BM_SpanUnderTheTextLog);

void BM_SpanWithoutLayers(benchmark::State& state) {
  InstalledRegistry installed;
  run_spans(state);
}
BENCHMARK(BM_SpanWithoutLayers);

void BM_SpanWithOneExporter(benchmark::State& state) {
  InstalledRegistry installed;
  auto guard = telemetry::enable(
      installed.registry,
      telemetry::TelemetryProfiler::create(
          std::make_unique<DiscardingExporter>(),
          telemetry::BatchSettings{1 << 22, 4096, std::chrono::milliseconds(10), std::chrono::seconds(1)}));
  if (!guard) {
    state.SkipWithError("the profiler was refused");
    return;
  }
  run_spans(state);
  guard->reset();
}
BENCHMARK(BM_SpanWithOneExporter);

// Spans as the runtime records them: a category, the thread, a device and two fields.
std::vector<telemetry::SpanData> runtime_spans(size_t count) {
  std::vector<telemetry::SpanData> spans(count);
  for (size_t i = 0; i < count; ++i) {
    telemetry::SpanData& span = spans[i];
    span.name = "NpuProgram::load_to_device";
    span.span_context = {telemetry::TraceId{0x1234} << 64 | i, 0x1000 + i};
    span.parent_span_id = 0x1000;
    span.start_time = telemetry::SystemTime(std::chrono::microseconds(1000 + 10 * i));
    span.end_time = span.start_time + std::chrono::microseconds(7);
    span.attributes = {{"thread.id", int64_t{3}},
                       {"thread.name", std::string("main")},
                       {"cat", std::string("Runtime")},
                       {"core", static_cast<int64_t>(i % 8)},
                       {"model", std::string("mnist")}};
  }
  return spans;
}

void BM_ChromeExport(benchmark::State& state) {
  const std::vector<telemetry::SpanData> spans = runtime_spans(4096);
  auto file = telemetry::OutputFile::create("/dev/null", 8192);
  telemetry::exporter::chrome::Exporter exporter(std::move(*file), telemetry::SystemTime());
  for (auto _ : state) {
    if (!exporter.export_spans(spans)) state.SkipWithError("the export failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(spans.size()));
}
BENCHMARK(BM_ChromeExport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
