/*
 * Collects finished spans in memory and writes them at shutdown as two Arrow tables and a JSON
 * file. Each exported span passes through SpanHandler, which makes one row of it, and then through
 * ArgumentHandler, which makes a row for each of its arguments; the two tables join on span_id.
 * The names of threads are gathered on the way and end up in the metadata. Nothing reaches the
 * disk before shutdown, so memory grows with the number of spans.
 */
#include "telemetry/exporter_arrow.h"

#include <unistd.h>

#include <system_error>

#include "base/control_escape.h"
#include "base/event.h"
#include "base/json_text.h"
#include "base/text_file.h"
#include "telemetry/arrow_ipc.h"

namespace telemetry::exporter::arrow {

using arrow_ipc::Column;
using arrow_ipc::Utf8Column;

namespace {

constexpr std::string_view kExporterArrowTarget = "velmora_telemetry::exporter::arrow";
constexpr size_t kFileBuffer = 64 * 1024;

SystemTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The failure of a time before the Unix epoch.
base::Report before_epoch() { return base::Report("second time provided was later than self"); }

// T has to be given by the caller and decides the type of the column in the file: only uint32_t
// and uint64_t fit the variant in Column.
template <class T, class Row, class F>
std::vector<T> numbers(const std::vector<Row>& rows, F field) {
  std::vector<T> column;
  column.reserve(rows.size());
  for (const Row& row : rows) column.push_back(field(row));
  return column;
}

// Stops at the first text that no longer fits the column's 32-bit offsets, and the whole table
// then fails. The field functions passed in name std::string_view as their return type, as a
// deduced type would copy each string.
template <class Row, class F>
base::Result<Utf8Column, base::Report> texts(const std::vector<Row>& rows, F field) {
  Utf8Column column;
  column.reserve(rows.size());
  for (const Row& row : rows) {
    if (auto pushed = column.push(field(row)); !pushed) return base::unexpected(std::move(pushed).error());
  }
  return column;
}

// The thread id of the span's "thread.id": an integer as unsigned, else 0 (with a warning
// when the attribute is of another kind).
std::optional<uint64_t> thread_id_of(const SpanData& span) {
  // An empty result means that the thread is unknown, which lets export_spans tell it from a real
  // thread 0 before it falls back to 0 for the row.
  const AttributeValue* value = span.attribute("thread.id");
  if (value == nullptr) return std::nullopt;
  // A negative id wraps around: -1 becomes 18446744073709551615.
  if (const auto* number = std::get_if<int64_t>(value)) return static_cast<uint64_t>(*number);
  VL_WARN(kExporterArrowTarget, "Unexpected type of thread_id value ({}) was passed.", attribute_debug(*value));
  return std::nullopt;
}

base::Result<void, base::Report> write_text_file(const std::filesystem::path& path, std::string_view text) {
  auto file = OutputFile::create(path, 0);
  if (!file) return base::unexpected(base::Report(file.error()));
  if (auto written = file->write(text); !written) return base::unexpected(base::Report(written.error()));
  // Closed by hand so that an error that shows up only on closing is still reported.
  if (auto closed = file->close(); !closed) return base::unexpected(base::Report(closed.error()));
  return {};
}

base::Result<OutputFile, base::Report> create_file(const std::filesystem::path& path) {
  auto file = OutputFile::create(path, kFileBuffer);
  if (!file) return base::unexpected(base::Report(file.error()));
  return std::move(*file);
}

}  // namespace

// The process id is read once, here, and goes into every row.
SpanHandler::SpanHandler() : process_id_(static_cast<uint32_t>(getpid())) {}

// Everything that can fail is worked out before the row is appended, so a refused span leaves no
// trace in the table.
base::Result<void, SpanTimeError> SpanHandler::add_span(const SpanData& span, uint64_t thread_id) {
  const AttributeValue* name = span.attribute("name");
  const AttributeValue* cat = span.attribute("cat");
  auto start = span_start_time(span);
  if (!start) return base::unexpected(start.error());
  auto end = span_end_time(span);
  if (!end) return base::unexpected(end.error());
  const std::optional<uint64_t> start_nanos = unix_nanos(*start);
  const std::optional<uint64_t> end_nanos = unix_nanos(*end);
  // Only the span's own times can lie before the epoch: time attributes cannot.
  if (!start_nanos || !end_nanos) return base::unexpected(SpanTimeError::Seconds);
  // The attributes "name" and "cat" take precedence: a span called "run" with the attribute
  // name="load" is stored as "load". Without "cat" the category is empty.
  spans_.push_back(Span{
      name != nullptr ? attribute_text(*name) : span.name,
      cat != nullptr ? attribute_text(*cat) : std::string(),
      *start_nanos,
      *end_nanos,
      process_id_,
      thread_id,
      trace_id_hex(span.span_context.trace_id),
      span.span_context.span_id,
      span.parent_span_id,
  });
  return {};
}

// Each column is built by its own pass over spans_ in the same order, so row n of every column
// belongs to the same span and all have the length passed as the row count. The names, types and
// order of the columns are the schema that readers of the file see.
base::Result<void, base::Report> SpanHandler::write_table(OutputFile file) const {
  std::vector<Column> columns;
  auto names = texts(spans_, [](const Span& row) -> std::string_view { return row.name; });
  if (!names) return base::unexpected(std::move(names).error());
  auto categories = texts(spans_, [](const Span& row) -> std::string_view { return row.category; });
  if (!categories) return base::unexpected(std::move(categories).error());
  auto trace_ids = texts(spans_, [](const Span& row) -> std::string_view { return row.trace_id; });
  if (!trace_ids) return base::unexpected(std::move(trace_ids).error());
  columns.push_back({"name", std::move(*names)});
  columns.push_back({"category", std::move(*categories)});
  columns.push_back({"start", numbers<uint64_t>(spans_, [](const Span& row) { return row.start; })});
  columns.push_back({"end", numbers<uint64_t>(spans_, [](const Span& row) { return row.end; })});
  columns.push_back({"process_id", numbers<uint32_t>(spans_, [](const Span& row) { return row.process_id; })});
  columns.push_back({"thread_id", numbers<uint64_t>(spans_, [](const Span& row) { return row.thread_id; })});
  columns.push_back({"trace_id", std::move(*trace_ids)});
  columns.push_back({"span_id", numbers<uint64_t>(spans_, [](const Span& row) { return row.span_id; })});
  columns.push_back({"parent_id", numbers<uint64_t>(spans_, [](const Span& row) { return row.parent_id; })});
  return arrow_ipc::write_ipc_file(std::move(file), columns, spans_.size());
}

// Arguments come from two places: the span's plain attributes and its events named "__argument__".
// A span 7 with the attributes cat and size and one such event with key="path" gives two rows for
// span 7, one for size and one for path.
void ArgumentHandler::add_span(const SpanData& span) {
  const uint64_t span_id = span.span_context.span_id;
  for (const KeyValue& attribute : span.attributes) {
    // These four are used elsewhere, in the span table or the thread names. The test applies to
    // attributes only: an argument event whose key is "name" still becomes a row.
    if (attribute.key == "cat" || attribute.key == "name" || attribute.key == "thread.id" ||
        attribute.key == "thread.name") {
      continue;
    }
    arguments_.push_back(Argument{span_id, attribute.key, attribute_text(attribute.value)});
  }
  for (const SpanEvent& event : span.events) {
    if (event.name != "__argument__") continue;
    const AttributeValue* key = nullptr;
    const AttributeValue* value = nullptr;
    for (const KeyValue& attribute : event.attributes) {
      // The first "key" and the first "value" of an event count and later duplicates are ignored.
      // An event lacking either gives no row.
      if (key == nullptr && attribute.key == "key") key = &attribute.value;
      if (value == nullptr && attribute.key == "value") value = &attribute.value;
    }
    if (key != nullptr && value != nullptr) {
      arguments_.push_back(Argument{span_id, attribute_text(*key), attribute_text(*value)});
    }
  }
}

// Both text columns are built first, so a text overflow is reported before anything is written to
// the file.
base::Result<void, base::Report> ArgumentHandler::write_table(OutputFile file) const {
  auto keys = texts(arguments_, [](const Argument& row) -> std::string_view { return row.key; });
  if (!keys) return base::unexpected(std::move(keys).error());
  auto values = texts(arguments_, [](const Argument& row) -> std::string_view { return row.value; });
  if (!values) return base::unexpected(std::move(values).error());
  std::vector<Column> columns;
  columns.push_back({"span_id", numbers<uint64_t>(arguments_, [](const Argument& row) { return row.span_id; })});
  columns.push_back({"key", std::move(*keys)});
  columns.push_back({"value", std::move(*values)});
  return arrow_ipc::write_ipc_file(std::move(file), columns, arguments_.size());
}

// Builds the object by hand, in a fixed order of fields. append_json_string has to supply the
// quotes around each text, as nothing here adds them; the doubled brace in the format string
// stands for a single one.
std::string metadata_json(const ProfileMetadata& metadata) {
  std::string out = "{\"profile_name\":";
  base::append_json_string(out, metadata.profile_name);
  fmt::format_to(std::back_inserter(out), ",\"start_timestamp\":{},\"end_timestamp\":{},\"system_info\":{{",
                 metadata.start_timestamp, metadata.end_timestamp);
  const SystemInfo& info = metadata.system_info;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"node_name", &info.node_name}, {"cpu_name", &info.cpu_name}, {"memory", &info.memory}, {"os", &info.os},
      {"kernel", &info.kernel},
  };
  for (size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) out += ',';
    base::append_json_string(out, fields[i].first);
    out += ':';
    base::append_json_string(out, *fields[i].second);
  }
  out += "},\"thread_info\":{";
  bool first = true;
  for (const auto& [id, name] : metadata.thread_info) {
    if (!first) out += ',';
    first = false;
    // JSON keys must be strings, so the number is quoted: thread 12 named "io" becomes "12":"io".
    base::append_json_string(out, std::to_string(id));
    out += ':';
    base::append_json_string(out, name);
  }
  out += "}}";
  return out;
}

// The profile's start time is the moment of construction, not that of the first span.
Exporter::Exporter(std::string profile_name, std::filesystem::path path)
    : profile_name_(std::move(profile_name)), path_(std::move(path)), start_time_(now()) {
  VL_INFO(kExporterArrowTarget, "Profiling with velmora-telemetry is enabled");
}

// A span that cannot be stored is logged and skipped without failing the batch, so the result is
// success in every case.
ExportResult Exporter::export_spans(std::vector<SpanData> batch) {
  for (const SpanData& span : batch) {
    const std::optional<uint64_t> thread_id = thread_id_of(span);
    if (thread_id) {
      if (const AttributeValue* name = span.attribute("thread.name")) {
        // The first name seen for a thread stays, and later ones are ignored. It is recorded even
        // when the span itself is skipped below.
        thread_name_map_.try_emplace(*thread_id, attribute_text(*name));
      }
    }
    if (auto added = span_handler_.add_span(span, thread_id.value_or(0)); !added) {
      VL_WARN(kExporterArrowTarget, "skipped span \"{}\" ({}): {}", span.name, span_id_hex(span.span_context.span_id),
              added.error());
      continue;
    }
    // Reached only for spans that got a row, so no argument row refers to a span that was refused.
    argument_handler_.add_span(span);
  }
  return {};
}

// Writes span.arrow, argument.arrow and metadata.json in that order and returns at the first
// failure, leaving what was written before in place. The metadata is thus not written unless both
// tables were.
ExportResult Exporter::shutdown() {
  VL_INFO(kExporterArrowTarget,
          "Profiling has been finished. {} items of data were collected. Write the results to the following path: {}",
          span_handler_.spans().size(), base::control_escaped(base::utf8_lossy(path_.native())));
  // The directories are made through C strings, which would end the path at a NUL byte: such
  // a path is refused before any directory is made.
  if (auto checked = base::check_no_nul(path_.native()); !checked) {
    return base::unexpected(base::Report(std::move(checked).error()));
  }
  std::error_code error;
  // A directory that already exists is no error. With the error code passed in, a failure of the
  // file system is reported through it instead of being thrown.
  std::filesystem::create_directories(path_, error);
  if (error) {
    return base::unexpected(
        base::Report(fmt::format("Failed to create directory: {}", base::IoError::from_os_error(error.value()))));
  }
  auto span_file = create_file(path_ / "span.arrow");
  if (!span_file) return base::unexpected(std::move(span_file).error());
  if (auto written = span_handler_.write_table(std::move(*span_file)); !written) return written;
  auto argument_file = create_file(path_ / "argument.arrow");
  if (!argument_file) return base::unexpected(std::move(argument_file).error());
  if (auto written = argument_handler_.write_table(std::move(*argument_file)); !written) return written;

  const std::optional<uint64_t> start = unix_nanos(start_time_);
  // Taken after both tables are written, so the profile's end includes the time spent writing
  // them.
  const std::optional<uint64_t> end = unix_nanos(now());
  if (!start || !end) return base::unexpected(before_epoch());
  auto system_info = collect_system_info();
  if (!system_info) return base::unexpected(base::Report(system_info.error()));
  // The times are cut down to whole seconds, not rounded: 2,999,999,999 nanoseconds become 2.
  const ProfileMetadata metadata{profile_name_, *start / 1'000'000'000, *end / 1'000'000'000, std::move(*system_info),
                                 thread_name_map_};
  if (auto written = write_text_file(path_ / "metadata.json", metadata_json(metadata)); !written) return written;
  VL_INFO(kExporterArrowTarget, "Writing the results is complete.");
  return {};
}

}  // namespace telemetry::exporter::arrow
