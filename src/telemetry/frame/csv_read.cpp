/*
 * Parses CSV text into a typed frame in two passes. `CsvCursor` first splits the whole text into
 * records of optional texts, and `read_csv` checks that they all match the header's width. Then
 * each column gets its type, given or inferred, and its fields are converted into a
 * `ColumnBuilder`. The first error ends the read, and no partial frame is returned.
 */
#include "telemetry/frame/csv_read.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <vector>

namespace telemetry::frame {

namespace {

// One record's fields; a field that is absent (empty) is nothing.
using Record = std::vector<std::optional<std::string>>;

class CsvCursor {
 public:
  explicit CsvCursor(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }

  // Reads one record and leaves the cursor behind its line break. Call it only while `done` is
  // false, as it returns a record with one absent field at the end of the text.
  base::Result<Record, std::string> next() {
    Record record;
    while (true) {
      std::string field;
      bool quoted = false;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        quoted = true;
        ++pos_;
        while (true) {
          if (pos_ >= text_.size()) return base::unexpected(std::string("a quoted field is not closed"));
          const char c = text_[pos_++];
          if (c != '"') {
            // Inside quotes, commas and line breaks are ordinary content; a doubled quote stands
            // for one.
            field += c;
          } else if (pos_ < text_.size() && text_[pos_] == '"') {
            field += '"';
            ++pos_;
          } else {
            break;
          }
        }
      }
      while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n') field += text_[pos_++];
      if (!field.empty() && field.back() == '\r' && (pos_ >= text_.size() || text_[pos_] == '\n')) field.pop_back();
      // Quoting separates an empty text from an absent value: a,"",b has an empty second field,
      // a,,b a missing one.
      record.push_back(field.empty() && !quoted ? std::nullopt : std::optional(std::move(field)));
      // Checked after the push, so a text ending in a comma still gets its last, absent field:
      // "a," has two fields.
      if (pos_ >= text_.size()) return record;
      if (text_[pos_++] == '\n') return record;
    }
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12x" and "1 " are not numbers.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Picks the narrowest type that fits all present fields among the first `rows` records. "1" and
// "2.5" give Float64; adding "x" gives String. Every record must have this column, which
// `read_csv` checks beforehand.
ColumnType infer_type(const std::vector<Record>& records, size_t column, size_t rows) {
  bool any = false;
  bool ints = true;
  bool floats = true;
  for (size_t i = 0; i < records.size() && i < rows; ++i) {
    const auto& field = records[i][column];
    if (!field) continue;
    any = true;
    ints = ints && parse_number<int64_t>(*field).has_value();
    floats = floats && parse_number<double>(*field).has_value();
  }
  // A column with no present value in the sample becomes Int64.
  if (!any || ints) return ColumnType::Int64;
  return floats ? ColumnType::Float64 : ColumnType::String;
}

}  // namespace

base::Result<Frame, std::string> read_csv(std::string_view text, const CsvOptions& options) {
  CsvCursor cursor(text);
  if (cursor.done()) return base::unexpected(std::string("empty CSV: no header"));
  auto header = cursor.next();
  if (!header) return base::unexpected(header.error());
  std::vector<std::string> names;
  for (size_t i = 0; i < header->size(); ++i) {
    // An unnamed column is numbered from 1, so the header "a,,c" gives a, column_2 and c.
    names.push_back((*header)[i].value_or(fmt::format("column_{}", i + 1)));
  }
  std::vector<Record> records;
  while (!cursor.done()) {
    auto record = cursor.next();
    if (!record) return base::unexpected(record.error());
    if (record->size() == 1 && !record->front()) continue;  // an empty line
    if (record->size() != names.size()) {
      // The header counts as record 1, so the first data record is 2. Skipped empty lines are not
      // counted.
      return base::unexpected(
          fmt::format("record {} has {} fields, the header {}", records.size() + 2, record->size(), names.size()));
    }
    records.push_back(std::move(*record));
  }
  std::vector<Column> columns;
  for (size_t c = 0; c < names.size(); ++c) {
    auto given = options.column_types.find(names[c]);
    const ColumnType type =
        given != options.column_types.end() ? given->second : infer_type(records, c, options.infer_rows);
    ColumnBuilder builder(type);
    for (size_t r = 0; r < records.size(); ++r) {
      const auto& field = records[r][c];
      if (!field) {
        builder.push_null();
        continue;
      }
      bool parsed = true;
      if (type == ColumnType::String) {
        builder.push_text(*field);
      } else if (type == ColumnType::Int64) {
        auto value = parse_number<int64_t>(*field);
        if (value) builder.push_int(*value);
        parsed = value.has_value();
      } else {
        auto value = parse_number<double>(*field);
        if (value) builder.push_float(*value);
        parsed = value.has_value();
      }
      // An inferred type can fail here too, when a field beyond the sampled records does not fit
      // it.
      if (!parsed) {
        return base::unexpected(fmt::format("could not parse \"{}\" as {} in column \"{}\" (record {})", *field,
                                            column_type_name(type), names[c], r + 2));
      }
    }
    columns.push_back({names[c], builder.finish()});
  }
  return Frame(std::move(columns));
}

}  // namespace telemetry::frame
