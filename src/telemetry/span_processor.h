// The span pipeline behind a profiler: finished spans go to one exporter on a worker thread
// of their own, so that the threads that end spans never wait for a file.
//
// Without batch settings every span is exported alone, as soon as it ends, on the thread
// "opentelemetry-exporter". With them, spans queue up to `max_queue_size` (a span ending on a
// full queue is dropped and the drop reported) and are exported in batches of up to
// `max_export_batch_size`, at least every `scheduled_delay`. The exporter is never called
// concurrently; at shut-down it receives what is left, then its own shut-down.
//
// Failures of the pipeline (a failed export or shut-down, a dropped span) go to standard
// error as "OpenTelemetry trace error occurred. " and the error's text. An export that fails,
// even by a broken invariant, costs only its batch: the worker goes on with the next one.
//
// A forked child has none of the parent's worker: there a pipeline made before the fork drops
// the spans that end and shuts down without exporting, so that the parent's files are its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "telemetry/span_data.h"

namespace telemetry {

using ExportResult = base::Result<void, base::Report>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual ExportResult export_spans(std::vector<SpanData> batch) = 0;
  // Called once, after the last export; file-writing exporters complete their files here.
  virtual ExportResult shutdown() { return {}; }
};

struct BatchSettings {
  size_t max_queue_size = 8192;
  size_t max_export_batch_size = 4096;  // lowered to max_queue_size when larger
  std::chrono::milliseconds scheduled_delay{10};
  // Exports run to completion on the worker: this bound is not enforced.
  std::chrono::milliseconds max_export_timeout{1000};
};

// Writes "OpenTelemetry trace error occurred. {text}\n" to standard error.
void report_trace_error(std::string_view text);

// Owns the exporter and its worker. Shut down when released: the exporter has then received
// every span that ended before.
class TracerProvider {
 public:
  TracerProvider(std::unique_ptr<SpanExporter> exporter, std::optional<BatchSettings> settings);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // Hands a finished span to the worker; after the shut-down it is dropped.
  void on_end(SpanData span);
  // Exports what is queued, shuts the exporter down and ends the worker; later calls do
  // nothing.
  void shutdown();

  class Worker;

 private:
  std::unique_ptr<Worker> worker_;
};

}  // namespace telemetry
