// The CSV exporter: one row per span of the allowed categories, written with one write call
// each, so that rows reach the file whole and in order.
//
// Header: trace_id,parent_span_id,span_id,start,end and the extra columns. Row: the trace id
// (32 hex digits), the parent and own span ids (16 each), the span's own start and end in
// nanoseconds since the Unix epoch, then the text of each extra column's attribute (empty
// when the span has none). A field holding a comma, a double quote or a line break is
// quoted as CSV requires. Spans without "cat", or with an empty one, are always written.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"
#include "telemetry/output_file.h"
#include "telemetry/span_processor.h"

namespace telemetry::exporter {

class CsvExporter final : public SpanExporter {
 public:
  // Writes the header; `file` should be unbuffered (buffer size 0).
  static base::Result<std::unique_ptr<CsvExporter>, base::IoError> create(OutputFile file,
                                                                          const std::vector<std::string>& allowed_cats,
                                                                          std::vector<std::string> export_fields);

  ExportResult export_spans(std::vector<SpanData> batch) override;

 private:
  CsvExporter(OutputFile file, std::set<std::string> allowed_cats, std::vector<std::string> export_fields)
      : writer_(std::move(file)), allowed_cats_(std::move(allowed_cats)), export_fields_(std::move(export_fields)) {}

  OutputFile writer_;
  std::set<std::string> allowed_cats_;
  std::vector<std::string> export_fields_;
};

// Appends a CSV field: as it is, or between double quotes (doubled inside) when it holds a
// comma, a double quote, a carriage return or a line feed.
void append_csv_field(std::string& out, std::string_view text);

}  // namespace telemetry::exporter
