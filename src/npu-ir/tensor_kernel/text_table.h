// Text tables of two columns, a label and a text, drawn with "+", "-" and "|":
//
//   +-----------+---------------+
//   | VectorOps |               |
//   | #0        | %1 = exp %0   |
//   +-----------+---------------+
//
// A cell of several lines takes as many lines of the table. Columns are as wide as their
// widest line's display width: a character of the wide East Asian ranges counts two, any
// other character one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/reflect.h"

namespace npu_ir::tensor_kernel {

struct TableRow {
  std::string label;
  std::string text;
  friend bool operator==(const TableRow&, const TableRow&) = default;
};
VL_RECORD(TableRow, "TableRow", label, text)

// Where rule lines stand: around the table only, or also below every row (a read's printed
// form, which failed reads carry as context).
enum class TableRules : uint8_t { Outline, EveryRow };

// The rows drawn as a table, each line ending with a line feed.
std::string render_table(std::span<const TableRow> rows, TableRules rules = TableRules::Outline);

// The columns that UTF-8 `text` takes on a terminal.
size_t display_width(std::string_view text);

}  // namespace npu_ir::tensor_kernel
