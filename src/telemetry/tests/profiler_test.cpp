/*
 * Drives profilers from the moment a span opens to the batch that reaches an exporter, mostly with
 * a CollectingExporter that fills an ExportLog shared with the test. A profiler becomes a layer of
 * a DynamicRegistryLayer through enable, and the returned guard decides how long it stays.
 * Resetting the guard waits until the remaining spans are exported and the exporter is shut down,
 * so the tests do that before they read the final log. Two special exporters, one that fails and
 * one that blocks, make faults and full queues repeatable, and the last test fills the registry to
 * its limit.
 */
#include "telemetry/profiler.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "base/panic.h"
#include "telemetry/exporter_arrow.h"
#include "telemetry_test_support.h"

namespace telemetry {
namespace {

using base::log::Level;
using base::log::Span;
using test::CollectingExporter;
using test::ExportLog;

class ProfilerTest : public ::testing::Test {
 protected:
  std::unique_ptr<DynamicLayerGuard> enable_collecting(std::shared_ptr<ExportLog> log,
                                                       std::optional<BatchSettings> settings = std::nullopt,
                                                       std::optional<std::string> target = std::nullopt) {
    // The log is shared rather than owned, so the test can still read it after the profiler and
    // its exporter are gone.
    std::unique_ptr<DynamicLayer> layer =
        TelemetryProfiler::create(std::make_unique<CollectingExporter>(std::move(log)), settings);
    if (target) {
      // The predicate keeps its own copy of the target, because it lives on in the layer after
      // this call returns.
      layer = std::make_unique<Filtered>(std::move(layer), [t = *target](const Metadata& m) { return m.target == t; });
    }
    return enable(registry_, std::move(layer)).value();
  }

  std::shared_ptr<DynamicRegistryLayer> registry_ = std::make_shared<DynamicRegistryLayer>();
  // Must stay below registry_: members are initialised in order of declaration, and this one needs
  // the registry to exist.
  test::ScopedSubscriber installed_{registry_};
};

TEST_F(ProfilerTest, RecordsSpansWithTheirFieldsThreadRecordsAndEvents) {
  const auto log = std::make_shared<ExportLog>();
  auto guard = enable_collecting(log);
  std::optional<uint64_t> main_thread;
  {
    Span parent = Span(Level::Info, "telemetry", "parent")
                      .field("cat", base::log::StaticText{"Runtime"})
                      .field("count", 3)
                      .field("ratio", 0.5)
                      .field("flag", true)
                      .field("big", uint64_t{18446744073709551615u});
    auto entered = parent.enter();
    main_thread = base::log::thread_number();
    // Recorded after the span began, so it comes last among the attributes.
    parent.record("span_end_sec", int64_t{9});
    VL_INFO("telemetry", "__argument__").field("key", "size").field("value", 7);
    // Joined at once, so the worker's span ends before the other two and is exported first.
    std::thread([] {
      base::log::set_thread_name("worker");
      auto child = Span(Level::Debug, "telemetry", "child").enter();
    }).join();
    // Declared last and therefore destroyed first: this span ends before its parent and takes the
    // second place in the log.
    auto unnamed = Span(Level::Info, "telemetry", "child of parent").enter();
  }
  guard.reset();
  ASSERT_TRUE(log->shut_down);
  const std::vector<SpanData> spans = log->spans();
  ASSERT_EQ(spans.size(), 3u);
  const SpanData& worker_child = spans[0];
  const SpanData& child = spans[1];
  const SpanData& parent = spans[2];
  EXPECT_EQ(parent.name, "parent");
  EXPECT_EQ(parent.parent_span_id, 0u);
  EXPECT_NE(parent.span_context.trace_id, 0u);
  EXPECT_EQ(child.name, "child of parent");
  EXPECT_EQ(child.parent_span_id, parent.span_context.span_id);
  EXPECT_EQ(child.span_context.trace_id, parent.span_context.trace_id);
  // A span begun on another thread has no current span there: a trace of its own.
  EXPECT_EQ(worker_child.parent_span_id, 0u);
  EXPECT_NE(worker_child.span_context.trace_id, parent.span_context.trace_id);
  EXPECT_LE(parent.start_time, child.start_time);
  EXPECT_LE(child.end_time, parent.end_time);

  // The thread's number and name come first, then the fields in the order given. The uint64_t does
  // not fit the signed 64-bit attribute type and is kept as decimal text.
  EXPECT_EQ(parent.attributes, (std::vector<KeyValue>{{"thread.id", static_cast<int64_t>(*main_thread)},
                                                      {"thread.name", std::string("main")},
                                                      {"cat", std::string("Runtime")},
                                                      {"count", int64_t{3}},
                                                      {"ratio", 0.5},
                                                      {"flag", true},
                                                      {"big", std::string("18446744073709551615")},
                                                      {"span_end_sec", int64_t{9}}}));
  ASSERT_EQ(parent.events.size(), 1u);
  EXPECT_EQ(parent.events[0].name, "__argument__");
  EXPECT_EQ(parent.events[0].attributes, (std::vector<KeyValue>{{"key", std::string("size")}, {"value", int64_t{7}}}));
  EXPECT_EQ(*worker_child.attribute("thread.name"), AttributeValue(std::string("worker")));
  // Without batch settings each span is exported alone on the exporter's thread.
  EXPECT_EQ(log->batches.size(), 3u);
  EXPECT_EQ(log->threads, std::vector<std::string>(3, "opentelemetry-exporter"));
}

TEST_F(ProfilerTest, ARepeatedEventFieldIsKeptSoTheArgumentTableTakesTheFirst) {
  const auto log = std::make_shared<ExportLog>();
  auto guard = enable_collecting(log);
  {
    auto span = Span(Level::Info, "telemetry", "record").enter();
    // The second "value" neither replaces the first nor is dropped; both stay in order, and
    // ArgumentHandler below picks "first".
    VL_INFO("telemetry", "__argument__").field("key", "k").field("value", "first").field("value", "second");
  }
  guard.reset();
  const std::vector<SpanData> spans = log->spans();
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].attributes,
            (std::vector<KeyValue>{
                {"key", std::string("k")}, {"value", std::string("first")}, {"value", std::string("second")}}));
  exporter::arrow::ArgumentHandler arguments;
  arguments.add_span(spans[0]);
  EXPECT_EQ(arguments.arguments(),
            (std::vector<exporter::arrow::Argument>{{spans[0].span_context.span_id, "k", "first"}}));
}

TEST_F(ProfilerTest, PausedProfilersLoseWhatBeginsMeanwhile) {
  const auto log = std::make_shared<ExportLog>();
  auto guard = enable_collecting(log, BatchSettings{});
  {
    auto before = Span(Level::Info, "t", "begun recording").enter();
    guard->pause();
    // Pauses don't add up: after two of them, the one resume below is enough.
    guard->pause();
    VL_INFO("t", "event while paused");
    {
      auto during = Span(Level::Info, "t", "begun paused").enter();
      // Recording depends on how a span began: "begun paused" stays lost although it ends after
      // the resume, while the outer span keeps its place and still takes the later event.
      guard->resume();
    }
    VL_INFO("t", "event after resume");
  }
  guard.reset();
  const std::vector<SpanData> spans = log->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "begun recording");
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "event after resume");
}

TEST_F(ProfilerTest, DroppingTheGuardCompletesTheExportBeforeReturning) {
  const auto log = std::make_shared<ExportLog>();
  // The 100 spans stay below the batch size of 4096, and the delay is an hour, so nothing is
  // exported until the guard goes.
  auto guard = enable_collecting(log, BatchSettings{8192, 4096, std::chrono::hours(1), std::chrono::seconds(1)});
  // The span is the loop's whole body, so it ends with each round.
  for (int i = 0; i < 100; ++i) auto span = Span(Level::Info, "t", "s").enter();
  EXPECT_TRUE(log->spans().empty());  // waiting for a full batch or the delay
  guard.reset();
  EXPECT_EQ(log->spans().size(), 100u);
  EXPECT_TRUE(log->shut_down);
  // The first layer of a fresh registry has id 0, and its slot is empty again after the reset.
  EXPECT_EQ(registry_->get_layer(0), nullptr);
}

TEST_F(ProfilerTest, FilteredProfilersAndTwoAtOnce) {
  const auto telemetry_log = std::make_shared<ExportLog>();
  const auto all_log = std::make_shared<ExportLog>();
  auto telemetry_guard = enable_collecting(telemetry_log, std::nullopt, "telemetry");
  auto all_guard = enable_collecting(all_log);
  EXPECT_NE(telemetry_guard->layer_id(), all_guard->layer_id());
  {
    auto span = Span(Level::Info, "telemetry", "kept").enter();
  }
  {
    auto span = Span(Level::Info, "telemetry_core", "other target").enter();
  }
  // Takes away one layer while the other keeps recording: the filtered log ends with one span, the
  // unfiltered one with all three.
  telemetry_guard.reset();
  {
    auto span = Span(Level::Info, "telemetry", "after the first guard").enter();
  }
  all_guard.reset();
  ASSERT_EQ(telemetry_log->spans().size(), 1u);
  EXPECT_EQ(telemetry_log->spans()[0].name, "kept");
  EXPECT_EQ(all_log->spans().size(), 3u);
}

// An exporter whose first export breaks an invariant.
class FailingOnceExporter final : public SpanExporter {
 public:
  explicit FailingOnceExporter(std::shared_ptr<ExportLog> log) : inner_(std::move(log)) {}
  ExportResult export_spans(std::vector<SpanData> batch) override {
    if (!failed_) {
      // Set before the panic leaves the function, so the next export goes through to the inner
      // exporter.
      failed_ = true;
      base::panic("broken invariant");
    }
    return inner_.export_spans(std::move(batch));
  }
  ExportResult shutdown() override { return inner_.shutdown(); }

 private:
  bool failed_ = false;
  CollectingExporter inner_;
};

TEST_F(ProfilerTest, AFailedExportCostsOnlyItsBatch) {
  const auto log = std::make_shared<ExportLog>();
  ::testing::internal::CaptureStderr();
  {
    // The result is kept unopened and still owns the guard, so the end of this block finishes the
    // export before stderr and the log are checked.
    auto guard = enable(registry_, TelemetryProfiler::create(std::make_unique<FailingOnceExporter>(log), std::nullopt));
    {
      auto first = Span(Level::Info, "t", "lost").enter();
    }
    {
      auto second = Span(Level::Info, "t", "kept").enter();
    }
  }
  // The panic's message becomes one error line, and neither the second span nor the shutdown is
  // affected.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "OpenTelemetry trace error occurred. broken invariant\n");
  ASSERT_EQ(log->spans().size(), 1u);
  EXPECT_EQ(log->spans()[0].name, "kept");
  EXPECT_TRUE(log->shut_down);
}

// Holds its first export until released.
class GateExporter final : public SpanExporter {
 public:
  explicit GateExporter(std::shared_ptr<ExportLog> log) : inner_(std::move(log)) {}
  ExportResult export_spans(std::vector<SpanData> batch) override {
    // A latch must not be counted below zero, so this flag limits the handshake to the first
    // export.
    if (first_) {
      first_ = false;
      // Tells the test that the worker holds its batch; the worker then blocks until the test
      // counts release down.
      entered.count_down();
      release.wait();
    }
    return inner_.export_spans(std::move(batch));
  }
  ExportResult shutdown() override { return inner_.shutdown(); }

  std::latch entered{1};
  std::latch release{1};

 private:
  bool first_ = true;
  CollectingExporter inner_;
};

TEST(TracerProvider, DropsSpansBeyondTheQueueAndSaysSo) {
  const auto log = std::make_shared<ExportLog>();
  auto owned = std::make_unique<GateExporter>(log);
  // Taken before ownership moves to the provider, and valid as long as the provider lives.
  GateExporter& gate = *owned;
  ::testing::internal::CaptureStderr();
  {
    // The batch size is lowered to the queue's: two spans make a batch.
    TracerProvider provider(std::move(owned), BatchSettings{2, 8, std::chrono::hours(1), std::chrono::seconds(1)});
    provider.on_end(test::make_span("s", 1));
    provider.on_end(test::make_span("s", 2));
    // Without this wait the first two spans might still fill the queue, and how many of the later
    // ones get lost would depend on timing.
    gate.entered.wait();  // the worker holds the first batch
    // With the worker blocked, spans 3 and 4 fill the queue of two and span 5 is dropped.
    for (uint64_t id = 3; id <= 5; ++id) provider.on_end(test::make_span("s", id));
    // Has to come before the provider is destroyed at the end of the block, since the worker would
    // otherwise stay stuck in its first export.
    gate.release.count_down();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "OpenTelemetry trace error occurred. cannot send span to the batch span processor because the channel is "
            "full\n");
  std::vector<uint64_t> ids;
  for (const SpanData& span : log->spans()) ids.push_back(span.span_context.span_id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4}));
  // The batches are spans 1 and 2, held at the gate, and spans 3 and 4 from the queue.
  EXPECT_EQ(log->batches.size(), 2u);
}

TEST(Profiler, RefusedLayersAreShutDown) {
  const auto registry = std::make_shared<DynamicRegistryLayer>();
  std::vector<std::unique_ptr<DynamicLayerGuard>> guards;
  for (uint64_t i = 0; i < kMaxDynamicLayers; ++i) {
    // The guards are kept in the vector because a destroyed guard would free its slot and the
    // registry would never fill up.
    guards.push_back(enable(registry, std::make_unique<DynamicLayer>()).value());
  }
  const auto log = std::make_shared<ExportLog>();
  auto refused = enable(registry, TelemetryProfiler::create(std::make_unique<CollectingExporter>(log), std::nullopt));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt::format("{}", refused.error()), "dynamic layers should not be more than 128");
  // Even a layer that never got in shuts its exporter down, so an exporter can finish its output
  // in either case.
  EXPECT_TRUE(log->shut_down);
}

}  // namespace
}  // namespace telemetry
