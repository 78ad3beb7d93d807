/*
 * Moves each batch into the channel and panics when the send fails, so a caller that gets control
 * back sees success.
 */
#include "telemetry/exporter_channel.h"

#include "base/debug.h"
#include "base/panic.h"

namespace telemetry::exporter {

ExportResult AsyncProfileChannelExporter::export_spans(std::vector<SpanData> batch) {
  if (auto sent = sender_.send(std::move(batch)); !sent) {
    base::panic(fmt::format("Failed to send events: {:?}", base::dbg(sent.error())));
  }
  return {};
}

}  // namespace telemetry::exporter
