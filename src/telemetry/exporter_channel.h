// An exporter that hands every batch, whole, to a receiver in the same process over an
// unbounded channel, so that sending never waits:
//
//   auto [sender, batches] = base::async::unbounded_channel<std::vector<SpanData>>();
//   auto profiler = TelemetryProfiler::create(
//       std::make_unique<AsyncProfileChannelExporter>(std::move(sender)), BatchSettings{});
//
// The receiver sees the batches in the order they were exported; the channel closes for it
// when the exporter (holding the last sender) is released with the profiler. The receiver
// must outlive the profiler: an export into a channel whose receiver is gone breaks that
// invariant and stops with "Failed to send events: SendError(..)".
#pragma once

#include <vector>

#include "base/async/channel.h"
#include "telemetry/span_processor.h"

namespace telemetry::exporter {

class AsyncProfileChannelExporter final : public SpanExporter {
 public:
  using BatchSender = base::async::UnboundedSender<std::vector<SpanData>>;

  explicit AsyncProfileChannelExporter(BatchSender sender) : sender_(std::move(sender)) {}

  ExportResult export_spans(std::vector<SpanData> batch) override;

 private:
  BatchSender sender_;
};

}  // namespace telemetry::exporter
