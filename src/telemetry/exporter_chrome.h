// The Chrome trace exporter: finished spans as one JSON document in the Chrome trace-event
// format, written as they are exported; only the names of processes and threads are kept,
// and written as metadata records at shut-down, which closes the document.
//
// The document: "[", the events separated by commas, each record on a line of its own, and
// "]"; every object compact, with its keys in ascending order. An event's "ts" and "dur" are
// microseconds since the exporter was created.
//
// Span attributes read: "name" (the event name), "cat", "pid" (decimal), "tid" (decimal),
// "thread.id" (the tid when no non-zero "tid" is given), "thread.name", "device_name" (the
// process's name), "span_type" (an asynchronous span: a begin and an end event) and the time
// pairs of span_data.h; every other attribute becomes an argument. A span that breaks these
// conventions is skipped with a warning; the export goes on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "telemetry/output_file.h"
#include "telemetry/span_data.h"
#include "telemetry/span_processor.h"

namespace telemetry::exporter::chrome {

enum class Phase : uint8_t { Complete, AsyncBegin, AsyncEnd, Metadata };

// "X", "b", "e", "M".
std::string_view phase_text(Phase phase);

struct TraceSpan {
  std::string name;
  std::string cat;
  Phase ph = Phase::Complete;
  uint32_t pid = 0;
  uint64_t tid = 0;
  double ts = 0;
  std::optional<double> dur;
  std::optional<std::string> id;
  std::map<std::string, std::string> args;
  // Not written; they name the process and the thread in the metadata records.
  std::optional<std::string> thread_name;
  std::optional<std::string> device_name;

  // The events of one span: one complete event, or the begin and the end event of an
  // asynchronous span. `base` is the time every "ts" is measured from; `process_id` is the
  // pid of spans without "pid". The error is the reason the span cannot be shown.
  static base::Result<std::vector<TraceSpan>, std::string> from_span(const SpanData& span, SystemTime base,
                                                                     uint32_t process_id);
};

// The compact JSON object of an event.
void append_json(std::string& out, const TraceSpan& event);

class Exporter final : public SpanExporter {
 public:
  // Writes "[" to the file; every "ts" is measured from `init_time`.
  Exporter(OutputFile file, SystemTime init_time);
  explicit Exporter(OutputFile file);

  ExportResult export_spans(std::vector<SpanData> batch) override;
  // Writes the process and thread names, "]", and flushes.
  ExportResult shutdown() override;

 private:
  struct ThreadKey {
    uint32_t pid;
    uint64_t tid;
    friend bool operator==(const ThreadKey&, const ThreadKey&) = default;
  };
  struct ThreadKeyHash {
    size_t operator()(const ThreadKey& key) const { return std::hash<uint64_t>{}(key.tid * 31 + key.pid); }
  };

  OutputFile writer_;
  SystemTime init_time_;
  uint32_t process_id_;
  bool started_ = false;
  std::unordered_map<ThreadKey, std::string, ThreadKeyHash> thread_names_;
  std::unordered_map<uint32_t, std::string> device_names_;
  std::string record_;  // one event's text, reused
  std::optional<base::IoError> opening_error_;
};

}  // namespace telemetry::exporter::chrome
