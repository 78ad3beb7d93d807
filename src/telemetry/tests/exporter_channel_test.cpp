/*
 * Checks the exporter that hands batches of finished spans to a channel, with a whole profiler in
 * front of it. Spans made in a test pass through the fixture's registry to the profiler and from
 * there as vectors into the channel; resetting the guard shuts the profiler down, so a test does
 * that before it looks at the result.
 */
#include "telemetry/exporter_channel.h"

#include <gtest/gtest.h>

#include "telemetry/profiler.h"
#include "telemetry_test_support.h"

namespace telemetry::exporter {
namespace {

using base::log::Level;
using base::log::Span;

class ChannelExporterTest : public ::testing::Test {
 protected:
  // A profiler of every span over the channel exporter, enabled in this test's registry.
  std::unique_ptr<DynamicLayerGuard> enable_channel(AsyncProfileChannelExporter::BatchSender sender,
                                                    std::optional<BatchSettings> settings) {
    return enable(registry_,
                  TelemetryProfiler::create(std::make_unique<AsyncProfileChannelExporter>(std::move(sender)), settings))
        .value();
  }

  std::shared_ptr<DynamicRegistryLayer> registry_ = std::make_shared<DynamicRegistryLayer>();
  test::ScopedSubscriber installed_{registry_};
};

TEST_F(ChannelExporterTest, EachBatchArrivesWholeAndTheChannelClosesWithTheProfiler) {
  auto [sender, receiver] = base::async::unbounded_channel<std::vector<SpanData>>();
  // The delay never passes: the three spans reach the exporter as one batch at the shut-down.
  auto guard =
      enable_channel(std::move(sender), BatchSettings{8192, 4096, std::chrono::hours(1), std::chrono::seconds(1)});
  // Each span is the whole loop body, so it closes before the next one opens and they finish in
  // the order a, b, c.
  for (const char* name : {"a", "b", "c"}) auto span = Span(Level::Info, "telemetry", name).enter();
  // Has to come before the read: it pushes out the waiting spans and destroys the sender.
  guard.reset();
  std::vector<std::vector<SpanData>> batches;
  EXPECT_TRUE(receiver.try_recv_all(batches));  // closed: the exporter and its sender are gone
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> names;
  for (const SpanData& span : batches[0]) names.push_back(span.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ChannelExporterTest, SendingToAReceiverThatIsGoneIsABrokenInvariant) {
  auto [sender, receiver] = base::async::unbounded_channel<std::vector<SpanData>>();
  {
    // The local takes the receiver over and destroys it at the end of the block, while the sender
    // lives on.
    auto gone = std::move(receiver);
  }
  ::testing::internal::CaptureStderr();
  auto guard = enable_channel(std::move(sender), std::nullopt);
  {
    auto span = Span(Level::Info, "telemetry", "lost").enter();
  }
  guard.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "OpenTelemetry trace error occurred. Failed to send events: SendError(..)\n");
}

}  // namespace
}  // namespace telemetry::exporter
