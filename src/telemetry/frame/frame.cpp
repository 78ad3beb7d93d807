/*
 * Builds typed columns value by value and derives new frames from existing ones. A ColumnBuilder
 * appends to one ColumnData and gives it up in finish(), after which it is reached only as const
 * and can be shared between frames. with_column, select and rename copy the column handles, so the
 * data stays shared, while take builds fresh columns row by row. The three filters go through
 * filter_rows, which collects the matching row numbers and hands them to take. Bad names in
 * queries come back as errors; broken internal assumptions panic.
 */
#include "telemetry/frame/frame.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/float_text.h"
#include "base/panic.h"

namespace telemetry::frame {

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Int64: return "i64";
    case ColumnType::Float64: return "f64";
    case ColumnType::String: return "str";
  }
  base::panic_unreachable();
}

ColumnBuilder::ColumnBuilder(ColumnType type) : data_(std::make_shared<ColumnData>()) {
  data_->type = type;
  // Text i spans offsets[i] to offsets[i + 1], so the list starts with a 0 before any text is
  // pushed.
  if (type == ColumnType::String) data_->offsets.push_back(0);
}

// Counts the row whose value the caller has just stored. The bitmap exists only from the first
// missing value on, so a column without gaps keeps it empty.
void ColumnBuilder::push_valid(bool valid) {
  ColumnData& data = *data_;
  // Room for the rows so far plus this one, all marked present: with length 8 this gives (8 + 8) /
  // 8 = 2 bytes, the second for row 8.
  if (!valid && data.validity.empty()) data.validity.assign((data.length + 8) / 8, 0xff);
  if (!data.validity.empty()) {
    // Row 16 is the first that two bytes cannot hold; the new byte starts with all bits set, so
    // only missing rows need a write.
    if (data.length / 8 >= data.validity.size()) data.validity.push_back(0xff);
    // Row 10 clears bit 2 of byte 1.
    if (!valid) data.validity[data.length / 8] &= static_cast<uint8_t>(~(1u << (data.length % 8)));
  }
  if (!valid) ++data.null_count;
  ++data.length;
}

// Stores a placeholder too, since values are addressed by row number: a zero, or for texts a
// repeated end offset, which makes an empty text.
void ColumnBuilder::push_null() {
  switch (data_->type) {
    case ColumnType::Int64: data_->ints.push_back(0); break;
    case ColumnType::Float64: data_->floats.push_back(0); break;
    case ColumnType::String: data_->offsets.push_back(data_->offsets.back()); break;
  }
  push_valid(false);
}

void ColumnBuilder::push_int(int64_t value) {
  data_->ints.push_back(value);
  push_valid(true);
}

void ColumnBuilder::push_float(double value) {
  data_->floats.push_back(value);
  push_valid(true);
}

void ColumnBuilder::push_text(std::string_view value) {
  data_->chars += value;
  data_->offsets.push_back(static_cast<int64_t>(data_->chars.size()));
  push_valid(true);
}

// The type switch follows the source column, so a builder of another type would fill the wrong
// vector and leave its own short.
void ColumnBuilder::push_from(const ColumnData& column, size_t row) {
  if (!column.is_valid(row)) return push_null();
  switch (column.type) {
    case ColumnType::Int64: return push_int(column.ints[row]);
    case ColumnType::Float64: return push_float(column.floats[row]);
    case ColumnType::String: return push_text(column.text(row));
  }
}

std::shared_ptr<const ColumnData> ColumnBuilder::finish() {
  // The bitmap's padding bits stay set; Arrow ignores them.
  return std::exchange(data_, nullptr);
}

Frame::Frame(std::vector<Column> columns) : columns_(std::move(columns)) {
  for (const Column& column : columns_) {
    // height() reads the first column alone and callers index the others by it, so unequal lengths
    // must not get past here.
    if (column.data->length != columns_.front().data->length) base::panic("columns of a frame differ in length");
  }
}

// The pointer leads into this frame's own column list and is valid only as long as the frame is.
base::Result<const Column*, std::string> Frame::column(std::string_view name) const {
  for (const Column& column : columns_) {
    if (column.name == name) return &column;
  }
  return base::unexpected(fmt::format("column \"{}\" not found", name));
}

// For callers that already know the column exists: a missing name panics here instead of being
// returned as an error.
const ColumnData& Frame::data(std::string_view name) const {
  auto found = column(name);
  if (!found) base::panic(found.error());
  return *(*found)->data;
}

Frame Frame::with_column(Column column) const {
  std::vector<Column> columns = columns_;
  // A replaced column keeps its position; only a new name goes to the end.
  auto same = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == column.name; });
  if (same != columns.end()) {
    *same = std::move(column);
  } else {
    columns.push_back(std::move(column));
  }
  return Frame(std::move(columns));
}

base::Result<Frame, std::string> Frame::select(const std::vector<std::string>& names) const {
  std::vector<Column> columns;
  for (const std::string& name : names) {
    auto found = column(name);
    if (!found) return base::unexpected(found.error());
    columns.push_back(**found);
  }
  return Frame(std::move(columns));
}

// Pairs apply in order to a copy, each seeing the names left by those before it; a failing pair
// discards the copy, and this frame is untouched.
base::Result<Frame, std::string> Frame::rename(const std::vector<std::pair<std::string, std::string>>& names) const {
  std::vector<Column> columns = columns_;
  for (const auto& [from, to] : names) {
    auto found = std::find_if(columns.begin(), columns.end(), [&](const Column& c) { return c.name == from; });
    if (found == columns.end()) return base::unexpected(fmt::format("column \"{}\" not found", from));
    found->name = to;
  }
  return Frame(std::move(columns));
}

// A row number may be listed more than once and is then repeated, which npu_executions uses for
// its join. Numbers must be below height(); they are not checked.
Frame Frame::take(const std::vector<size_t>& rows) const {
  std::vector<Column> columns;
  for (const Column& column : columns_) {
    ColumnBuilder builder(column.data->type);
    for (size_t row : rows) builder.push_from(*column.data, row);
    columns.push_back({column.name, builder.finish()});
  }
  return Frame(std::move(columns));
}

std::optional<std::string> value_text(const ColumnData& column, size_t row) {
  if (!column.is_valid(row)) return std::nullopt;
  switch (column.type) {
    case ColumnType::Int64: return fmt::format("{}", column.ints[row]);
    case ColumnType::Float64: return base::float_debug_text(column.floats[row]);
    case ColumnType::String: return std::string(column.text(row));
  }
  base::panic_unreachable();
}

namespace {

// `keep` is called for missing values too and has to test validity itself. Matching rows stay in
// frame order.
template <class Keep>
base::Result<Frame, std::string> filter_rows(const Frame& frame, std::string_view name, Keep keep) {
  auto found = frame.column(name);
  if (!found) return base::unexpected(found.error());
  const ColumnData& column = *(*found)->data;
  std::vector<size_t> rows;
  for (size_t row = 0; row < column.length; ++row) {
    if (keep(column, row)) rows.push_back(row);
  }
  return frame.take(rows);
}

}  // namespace

base::Result<Frame, std::string> filter_equal(const Frame& frame, std::string_view name, std::string_view value) {
  return filter_rows(frame, name, [&](const ColumnData& column, size_t row) {
    if (column.type == ColumnType::String) return column.is_valid(row) && column.text(row) == value;
    // A missing value yields an empty optional, which equals no text, not even an empty one.
    return value_text(column, row) == value;
  });
}

base::Result<Frame, std::string> filter_in(const Frame& frame, std::string_view name,
                                           const std::vector<std::string_view>& values, bool keep) {
  auto found = frame.column(name);
  if (!found) return base::unexpected(found.error());
  // Checked before the rows are scanned because text() reads offsets, which only String columns
  // fill; this way an empty frame reports the wrong type as well.
  if ((*found)->data->type != ColumnType::String) {
    return base::unexpected(
        fmt::format("column \"{}\" of type {} is not a text column", name, column_type_name((*found)->data->type)));
  }
  return filter_rows(frame, name, [&](const ColumnData& column, size_t row) {
    // Missing values are dropped for either `keep`, so excluding names also removes the rows
    // without a name.
    if (!column.is_valid(row)) return false;
    const bool member = std::find(values.begin(), values.end(), column.text(row)) != values.end();
    return member == keep;
  });
}

base::Result<Frame, std::string> filter_null(const Frame& frame, std::string_view name, bool keep_null) {
  // With keep_null true a missing value gives false != true and stays; a present one gives true !=
  // true and goes.
  return filter_rows(frame, name,
                     [&](const ColumnData& column, size_t row) { return column.is_valid(row) != keep_null; });
}

}  // namespace telemetry::frame
