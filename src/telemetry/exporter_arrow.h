// The Arrow profile exporter: keeps every finished span of one profile in memory and, at
// shut-down, writes the profile directory:
//   "span.arrow"      one row per span: name, category, start, end (nanoseconds since the
//                     Unix epoch), process_id, thread_id, trace_id (32 hex digits), span_id,
//                     parent_id (ids as numbers: the id's hex text is the number in hex);
//   "argument.arrow"  one row per argument: span_id, key, value (texts), the span's other
//                     attributes first, then the key and value of its "__argument__" events;
//   "metadata.json"   {"profile_name", "start_timestamp", "end_timestamp" (whole seconds),
//                     "system_info", "thread_info" (thread id to the first name seen)}.
// Both Arrow files hold one record batch of non-nullable columns. A span whose time
// attributes do not resolve is skipped with a warning; the rest of its batch is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "telemetry/output_file.h"
#include "telemetry/span_data.h"
#include "telemetry/span_processor.h"
#include "telemetry/system_info.h"

namespace telemetry::exporter::arrow {

struct Span {
  std::string name;
  std::string category;
  uint64_t start = 0;  // nanoseconds since the Unix epoch
  uint64_t end = 0;
  uint32_t process_id = 0;
  uint64_t thread_id = 0;
  std::string trace_id;
  uint64_t span_id = 0;
  uint64_t parent_id = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

class SpanHandler {
 public:
  SpanHandler();
  // Appends the span's row; nothing when its time attributes do not resolve (or lie before
  // the Unix epoch).
  base::Result<void, SpanTimeError> add_span(const SpanData& span, uint64_t thread_id);
  // Writes "span.arrow" and closes the file.
  base::Result<void, base::Report> write_table(OutputFile file) const;
  const std::vector<Span>& spans() const { return spans_; }

 private:
  uint32_t process_id_;
  std::vector<Span> spans_;
};

struct Argument {
  uint64_t span_id = 0;
  std::string key;
  std::string value;
  friend bool operator==(const Argument&, const Argument&) = default;
};

class ArgumentHandler {
 public:
  void add_span(const SpanData& span);
  // Writes "argument.arrow" and closes the file.
  base::Result<void, base::Report> write_table(OutputFile file) const;
  const std::vector<Argument>& arguments() const { return arguments_; }

 private:
  std::vector<Argument> arguments_;
};

struct ProfileMetadata {
  std::string profile_name;
  uint64_t start_timestamp = 0;
  uint64_t end_timestamp = 0;
  SystemInfo system_info;
  std::map<uint64_t, std::string> thread_info;
};

// The compact JSON text of "metadata.json".
std::string metadata_json(const ProfileMetadata& metadata);

class Exporter final : public SpanExporter {
 public:
  // Nothing is written before the shut-down.
  Exporter(std::string profile_name, std::filesystem::path path);

  ExportResult export_spans(std::vector<SpanData> batch) override;
  // Creates the directory (with its parents) and writes the three files; a failure ends it
  // at that file.
  ExportResult shutdown() override;

 private:
  std::string profile_name_;
  std::filesystem::path path_;
  SystemTime start_time_;
  SpanHandler span_handler_;
  ArgumentHandler argument_handler_;
  std::map<uint64_t, std::string> thread_name_map_;
};

}  // namespace telemetry::exporter::arrow
