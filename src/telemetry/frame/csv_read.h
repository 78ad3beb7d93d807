// Reading CSV text into a frame: the first record names the columns, fields are separated by
// commas and may be quoted with double quotes (doubled inside; commas and line breaks kept),
// an empty field is a missing value. A column's type is given, or inferred from the values of
// the first rows: Int64 when they all are integers, else Float64 when they all are numbers,
// else String; a column without any value there is Int64. A later value that does not fit the
// column's type is an error.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "telemetry/frame/frame.h"

namespace telemetry::frame {

struct CsvOptions {
  size_t infer_rows = 128;
  std::map<std::string, ColumnType, std::less<>> column_types;
};

base::Result<Frame, std::string> read_csv(std::string_view text, const CsvOptions& options);

}  // namespace telemetry::frame
