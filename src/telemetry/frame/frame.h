// The table of a recorded profile: named columns of 64-bit integers, 64-bit floats or texts,
// each value present or missing. Column data is immutable and shared: copies of a frame and
// frames selected from it share the columns they keep, and the Arrow export hands the same
// buffers on. The layout is Arrow's: a validity bitmap (empty when no value is missing),
// contiguous values, texts as 64-bit offsets into one character buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace telemetry::frame {

enum class ColumnType : uint8_t { Int64, Float64, String };

// "i64", "f64", "str".
std::string_view column_type_name(ColumnType type);

struct ColumnData {
  ColumnType type = ColumnType::Int64;
  size_t length = 0;
  size_t null_count = 0;
  std::vector<uint8_t> validity;  // bit i set: value i present; empty when null_count is 0
  std::vector<int64_t> ints;      // Int64
  std::vector<double> floats;     // Float64
  std::vector<int64_t> offsets;   // String: length + 1 offsets into chars
  std::string chars;

  bool is_valid(size_t row) const { return validity.empty() || ((validity[row / 8] >> (row % 8)) & 1) != 0; }
  std::string_view text(size_t row) const {
    return std::string_view(chars).substr(static_cast<size_t>(offsets[row]),
                                          static_cast<size_t>(offsets[row + 1] - offsets[row]));
  }
  // The value as a float (Int64 and Float64).
  double number(size_t row) const { return type == ColumnType::Float64 ? floats[row] : static_cast<double>(ints[row]); }
};

class ColumnBuilder {
 public:
  explicit ColumnBuilder(ColumnType type);
  void push_null();
  void push_int(int64_t value);
  void push_float(double value);
  void push_text(std::string_view value);
  // Appends row `row` of `column`, which has this builder's type.
  void push_from(const ColumnData& column, size_t row);
  std::shared_ptr<const ColumnData> finish();

 private:
  void push_valid(bool valid);
  std::shared_ptr<ColumnData> data_;
};

struct Column {
  std::string name;
  std::shared_ptr<const ColumnData> data;
};

// Columns of equal length; names are unique.
class Frame {
 public:
  Frame() = default;
  explicit Frame(std::vector<Column> columns);

  size_t height() const { return columns_.empty() ? 0 : columns_.front().data->length; }
  const std::vector<Column>& columns() const { return columns_; }
  // Why a query fails: "column \"x\" not found".
  base::Result<const Column*, std::string> column(std::string_view name) const;
  const ColumnData& data(std::string_view name) const;

  // The frame with `column` added last, or replacing the column of its name.
  Frame with_column(Column column) const;
  // The named columns in the given order.
  base::Result<Frame, std::string> select(const std::vector<std::string>& names) const;
  base::Result<Frame, std::string> rename(const std::vector<std::pair<std::string, std::string>>& names) const;
  // The rows listed, in that order.
  Frame take(const std::vector<size_t>& rows) const;

 private:
  std::vector<Column> columns_;
};

// The rows whose column `name` shows the text `value`: a text compared as it is, a number by
// its decimal text ("3" matches 3); a missing value matches nothing.
base::Result<Frame, std::string> filter_equal(const Frame& frame, std::string_view name, std::string_view value);
// The rows whose text column `name` holds one of `values` (`keep` true) or none of them.
base::Result<Frame, std::string> filter_in(const Frame& frame, std::string_view name,
                                           const std::vector<std::string_view>& values, bool keep);
// The rows whose column `name` is missing (`keep_null` true) or present.
base::Result<Frame, std::string> filter_null(const Frame& frame, std::string_view name, bool keep_null);

// The decimal text of a number or the text; nothing for a missing value.
std::optional<std::string> value_text(const ColumnData& column, size_t row);

}  // namespace telemetry::frame
