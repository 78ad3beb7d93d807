/*
 * Turns each finished span into one or two trace events and streams them to the file as the
 * records of one JSON array. `TraceSpan::from_span` does the interpreting: it reads the
 * attributes, settles pid and tid, and measures times from the exporter's start. `append_json`
 * renders the result. `Exporter::export_spans` writes the records and remembers the first name of
 * each thread and process; `Exporter::shutdown` writes those names and the closing bracket, so it
 * has to come after the last export.
 */
#include "telemetry/exporter_chrome.h"

#include <unistd.h>

#include <array>
#include <limits>

#include "base/event.h"
#include "base/float_text.h"
#include "base/json_text.h"

namespace telemetry::exporter::chrome {

namespace {

constexpr std::string_view kExporterChromeTarget = "velmora_telemetry::exporter::chrome";

// The texts of the standard decimal parser's failures.
constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";

// An unsigned decimal number, with an optional leading "+".
template <class T>
base::Result<T, std::string_view> parse_unsigned(std::string_view text) {
  if (text.empty()) return base::unexpected(kEmptyNumber);
  // A lone "+" is left in place and then fails as an invalid digit.
  if (text.front() == '+' && text.size() > 1) text.remove_prefix(1);
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return base::unexpected(kInvalidDigit);
    const T digit = static_cast<T>(c - '0');
    // The test comes before the multiplication because an unsigned result would wrap unnoticed.
    // For `uint32_t`, 429496729 followed by 5 passes and gives 4294967295; followed by 6 the limit
    // drops to 429496728 and the number is refused.
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return base::unexpected(kTooLarge);
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

std::string span_label(const SpanData& span) {
  return fmt::format("\"{}\" ({})", span.name, span_id_hex(span.span_context.span_id));
}

// Microseconds from `earlier` to `later`; `message` and the span when later is earlier.
base::Result<double, std::string> elapsed_micros(SystemTime earlier, SystemTime later, std::string_view message,
                                                 const SpanData& span) {
  if (later < earlier) return base::unexpected(fmt::format("{}{}", message, span_label(span)));
  // The division is done in floating point to keep the fraction: 1500 ns give 1.5.
  return static_cast<double>((later - earlier).count()) / 1000.0;
}

base::Result<std::string, std::string> unix_nanos_text(SystemTime time) {
  const std::optional<uint64_t> nanos = unix_nanos(time);
  if (!nanos) return base::unexpected(std::string("second time provided was later than self"));
  return std::to_string(*nanos);
}

void append_key(std::string& out, std::string_view key) {
  base::append_json_string(out, key);
  out += ':';
}

// The map iterates in key order, which gives the ascending keys of the document. An empty map
// still yields "args":{}.
void append_args(std::string& out, const std::map<std::string, std::string>& args) {
  append_key(out, "args");
  out += '{';
  bool first = true;
  for (const auto& [key, value] : args) {
    if (!first) out += ',';
    first = false;
    append_key(out, key);
    base::append_json_string(out, value);
  }
  out += '}';
}

void append_number(std::string& out, double value) {
  // Times are finite: a NaN or an infinity cannot come from whole nanoseconds.
  (void)base::append_float_json(out, value);
}

// {"args":{"name":...},"name":...,"ph":"M","pid":...[,"tid":...]}
void append_metadata(std::string& out, std::string_view name, std::string_view arg_key, std::string_view arg_value,
                     uint32_t pid, std::optional<uint64_t> tid) {
  out += '{';
  append_args(out, {{std::string(arg_key), std::string(arg_value)}});
  out += ',';
  append_key(out, "name");
  base::append_json_string(out, name);
  out += ',';
  append_key(out, "ph");
  base::append_json_string(out, phase_text(Phase::Metadata));
  fmt::format_to(std::back_inserter(out), ",\"pid\":{}", pid);
  if (tid) fmt::format_to(std::back_inserter(out), ",\"tid\":{}", *tid);
  out += '}';
}

// Converts the file's error into the report type that the exporter's methods return.
base::Result<void, base::Report> written(base::Result<void, base::IoError> result) {
  if (!result) return base::unexpected(base::Report(result.error()));
  return {};
}

}  // namespace

std::string_view phase_text(Phase phase) {
  static constexpr std::array<std::string_view, 4> kTexts = {"X", "b", "e", "M"};
  // The enumerator's value is the index, so the table must follow the order of `Phase`.
  return kTexts[static_cast<size_t>(phase)];
}

// Works in three steps: collect the attributes, settle pid and tid, then compute the times. Any
// failure returns a reason and no events, so a span is never shown in part.
base::Result<std::vector<TraceSpan>, std::string> TraceSpan::from_span(const SpanData& span, SystemTime base,
                                                                       uint32_t process_id) {
  TraceSpan event;
  event.name = span.name;
  std::optional<uint32_t> pid;
  std::optional<std::string> thread_id;
  bool asynchronous = false;
  // When a key occurs twice, the later value replaces the earlier one.
  for (const KeyValue& attribute : span.attributes) {
    std::string text = attribute_text(attribute.value);
    const std::string_view key = attribute.key;
    if (key == "name") {
      event.name = std::move(text);
    } else if (key == "cat") {
      event.cat = std::move(text);
    } else if (key == "pid") {
      auto parsed = parse_unsigned<uint32_t>(text);
      if (!parsed) return base::unexpected(std::string("Invalid pid value"));
      pid = *parsed;
    } else if (key == "tid") {
      auto parsed = parse_unsigned<uint64_t>(text);
      if (!parsed) return base::unexpected(std::string(parsed.error()));
      event.tid = *parsed;
    } else if (key == "thread.id") {
      // The text is both kept as an argument and remembered as a possible tid, hence the copy
      // before the move.
      event.args["thread.id"] = text;
      thread_id = std::move(text);
    } else if (key == "thread.name") {
      event.thread_name = std::move(text);
    } else if (key == "device_name") {
      event.device_name = std::move(text);
    } else if (key == "span_type") {
      // Only the presence of the attribute counts; its value is not looked at.
      asynchronous = true;
    } else if (key != "span_start_sec" && key != "span_start_nsec" && key != "span_end_sec" && key != "span_end_nsec") {
      event.args[attribute.key] = std::move(text);
    }
  }
  // A tid of 0 stands for none given, whatever the order of the attributes: "thread.id" wins.
  if (event.tid == 0 && thread_id) {
    // Parsed only when it is needed: beside a non-zero "tid", a "thread.id" that is not decimal
    // does not cost the span its event.
    auto parsed = parse_unsigned<uint64_t>(*thread_id);
    if (!parsed) return base::unexpected(std::string("Invalid tid value"));
    event.tid = *parsed;
  }
  event.pid = pid.value_or(process_id);

  auto start = span_start_time(span);
  if (!start) return base::unexpected(fmt::format("{}", start.error()));
  auto end = span_end_time(span);
  if (!end) return base::unexpected(fmt::format("{}", end.error()));
  auto start_ts = unix_nanos_text(*start);
  if (!start_ts) return base::unexpected(std::move(start_ts).error());
  auto end_ts = unix_nanos_text(*end);
  if (!end_ts) return base::unexpected(std::move(end_ts).error());
  // Set after the attribute loop, so these five entries replace attributes of the same name. As
  // text the times keep all their nanosecond digits, which a double would round.
  event.args["start_ts"] = std::move(*start_ts);
  event.args["end_ts"] = std::move(*end_ts);
  event.args["trace_id"] = trace_id_hex(span.span_context.trace_id);
  event.args["span_id"] = span_id_hex(span.span_context.span_id);
  event.args["parent_span_id"] = span_id_hex(span.parent_span_id);

  // A span that began before `base` has no place on the time axis and is refused.
  auto ts = elapsed_micros(base, *start, "base time is eariler than start time: ", span);
  if (!ts) return base::unexpected(std::move(ts).error());
  event.ts = *ts;
  if (asynchronous) {
    auto end_ts_micros = elapsed_micros(base, *end, "base time is eariler than end time: ", span);
    if (!end_ts_micros) return base::unexpected(std::move(end_ts_micros).error());
    // The begin and end events share this id, which is how a trace viewer pairs them. The span's
    // own tid is dropped in favour of 0.
    event.id = span_id_hex(span.span_context.span_id);
    event.tid = 0;
    event.ph = Phase::AsyncBegin;
    // Copied once all shared fields are set and before `event` is moved into the result; only the
    // phase and the time differ. Neither event gets a "dur".
    TraceSpan end_event = event;
    end_event.ph = Phase::AsyncEnd;
    end_event.ts = *end_ts_micros;
    return std::vector<TraceSpan>{std::move(event), std::move(end_event)};
  }
  auto dur = elapsed_micros(*start, *end, "end time is eariler than start time: ", span);
  if (!dur) return base::unexpected(std::move(dur).error());
  event.dur = *dur;
  return std::vector<TraceSpan>{std::move(event)};
}

// The members are written in ascending key order by hand: args, cat, dur, id, name, ph, pid, tid,
// ts. A new member has to be inserted at its alphabetical place.
void append_json(std::string& out, const TraceSpan& event) {
  out += '{';
  append_args(out, event.args);
  out += ',';
  append_key(out, "cat");
  base::append_json_string(out, event.cat);
  if (event.dur) {
    out += ",\"dur\":";
    append_number(out, *event.dur);
  }
  if (event.id) {
    out += ',';
    append_key(out, "id");
    base::append_json_string(out, *event.id);
  }
  out += ',';
  append_key(out, "name");
  base::append_json_string(out, event.name);
  out += ',';
  append_key(out, "ph");
  base::append_json_string(out, phase_text(event.ph));
  fmt::format_to(std::back_inserter(out), ",\"pid\":{},\"tid\":{},\"ts\":", event.pid, event.tid);
  append_number(out, event.ts);
  out += '}';
}

Exporter::Exporter(OutputFile file, SystemTime init_time)
    : writer_(std::move(file)), init_time_(init_time), process_id_(static_cast<uint32_t>(getpid())) {
  record_.reserve(128);
  // A constructor cannot return a result, so a failure to write the opening bracket is held back
  // until `shutdown` reports it.
  if (auto opened = writer_.write("["); !opened) opening_error_ = std::move(opened).error();
}

Exporter::Exporter(OutputFile file)
    : Exporter(std::move(file),
               std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) {}

ExportResult Exporter::export_spans(std::vector<SpanData> batch) {
  for (const SpanData& span : batch) {
    auto events = TraceSpan::from_span(span, init_time_, process_id_);
    // A span that cannot be interpreted costs only itself; the loop goes on with the next one.
    if (!events) {
      VL_WARN(kExporterChromeTarget, "skipped span {}: {}", span_label(span), events.error());
      continue;
    }
    for (const TraceSpan& event : *events) {
      // The first event of a pid and tid settles the name, and later ones do not change it.
      // Without a thread name the tid in hex is used: 31 becomes "0x1F".
      thread_names_.try_emplace(ThreadKey{event.pid, event.tid},
                                event.thread_name ? *event.thread_name : fmt::format("0x{:X}", event.tid));
      if (event.device_name) device_names_.try_emplace(event.pid, *event.device_name);
      record_.clear();
      // The comma goes in front of a record, not behind it, because the last record is not known
      // while streaming. Two events give "[{..}", a line break, ",{..}".
      if (started_) record_ += ',';
      started_ = true;
      append_json(record_, event);
      record_ += '\n';
      // A failed write ends the export at once; the remaining events of the batch are not written.
      if (auto result = written(writer_.write(record_)); !result) return result;
    }
  }
  return {};
}

ExportResult Exporter::shutdown() {
  // Without the opening bracket the document cannot be completed, so neither the names nor the
  // closing bracket are written.
  if (opening_error_) return base::unexpected(base::Report(*opening_error_));
  std::string tail;
  // Each metadata record can start with a comma because names are stored only along with an event,
  // which then precedes them. With no events both maps are empty and the document is "[]".
  for (const auto& [pid, name] : device_names_) {
    tail += ',';
    append_metadata(tail, "process_name", "name", name, pid, std::nullopt);
    tail += '\n';
  }
  for (const auto& [key, name] : thread_names_) {
    tail += ',';
    append_metadata(tail, "thread_name", "name", name, key.pid, key.tid);
    tail += "\n,";
    // Using the tid as the sort index asks the viewer to list a process's threads by number.
    append_metadata(tail, "thread_sort_index", "sort_index", std::to_string(key.tid), key.pid, key.tid);
    tail += '\n';
  }
  tail += ']';
  if (auto result = written(writer_.write(tail)); !result) return result;
  return written(writer_.flush());
}

}  // namespace telemetry::exporter::chrome
