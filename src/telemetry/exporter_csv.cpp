/*
 * Writes spans as CSV rows, one write per row. `create` writes the header before it builds the
 * exporter, so an exporter exists only if that write succeeded. `export_spans` then filters by
 * category, skips spans with times before the epoch, and fills the extra columns in header order.
 */
#include "telemetry/exporter_csv.h"

#include "base/event.h"
#include "telemetry/span_data.h"

namespace telemetry::exporter {

namespace {

constexpr std::string_view kExporterCsvTarget = "velmora_telemetry::exporter::csv";

}  // namespace

// For example, a"b,c becomes "a""b,c", while abc is appended unchanged.
void append_csv_field(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

base::Result<std::unique_ptr<CsvExporter>, base::IoError> CsvExporter::create(
    OutputFile file, const std::vector<std::string>& allowed_cats, std::vector<std::string> export_fields) {
  std::set<std::string> cats(allowed_cats.begin(), allowed_cats.end());
  // `export_spans` looks up a span without "cat" as the empty text, so this entry lets it through
  // whatever the caller allows.
  cats.insert("");
  std::string header = "trace_id,parent_span_id,span_id,start,end";
  for (const std::string& field : export_fields) {
    header += ',';
    append_csv_field(header, field);
  }
  header += '\n';
  if (auto written = file.write(header); !written) return base::unexpected(std::move(written).error());
  return std::unique_ptr<CsvExporter>(new CsvExporter(std::move(file), std::move(cats), std::move(export_fields)));
}

ExportResult CsvExporter::export_spans(std::vector<SpanData> batch) {
  std::string row;
  for (const SpanData& span : batch) {
    const AttributeValue* cat = span.attribute("cat");
    if (!allowed_cats_.contains(cat != nullptr ? attribute_text(*cat) : std::string())) continue;
    const std::optional<uint64_t> start = unix_nanos(span.start_time);
    const std::optional<uint64_t> end = unix_nanos(span.end_time);
    if (!start || !end) {
      VL_WARN(kExporterCsvTarget, "skipped span \"{}\" ({}): its time lies before the Unix epoch", span.name,
              span_id_hex(span.span_context.span_id));
      continue;
    }
    row = fmt::format("{},{},{},{},{}", trace_id_hex(span.span_context.trace_id), span_id_hex(span.parent_span_id),
                      span_id_hex(span.span_context.span_id), *start, *end);
    for (const std::string& field : export_fields_) {
      // The comma is written even when the attribute is missing, which keeps later values under
      // their headings.
      row += ',';
      if (const AttributeValue* value = span.attribute(field)) append_csv_field(row, attribute_text(*value));
    }
    row += '\n';
    // A failed write ends the batch here; rows already written stay in the file.
    if (auto written = writer_.write(row); !written) return base::unexpected(base::Report(written.error()));
  }
  return {};
}

}  // namespace telemetry::exporter
