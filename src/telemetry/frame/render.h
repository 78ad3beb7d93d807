// The text table of a frame: a bordered table with one header row of the column names and
// then every row and every column, without a row of column types and without a shape line.
// A missing value shows as "null"; line breaks inside texts show as "\n".
//
//   ┌──────┬───────┐
//   │ name ┆ count │
//   ╞══════╪═══════╡
//   │ conv ┆ 2     │
//   └──────┴───────┘
#pragma once

#include <string>

#include "telemetry/frame/frame.h"

namespace telemetry::frame {

// The table, ending in a line break.
std::string render_table(const Frame& frame);

}  // namespace telemetry::frame
