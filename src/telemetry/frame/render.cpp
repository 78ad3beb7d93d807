/*
 * Renders a frame as a bordered text table. render_table first turns every value into its cell
 * text while tracking the widest one per column, since even the top border needs the final widths.
 * rule and row_line then draw from the same widths, which keeps borders and cells aligned.
 */
#include "telemetry/frame/render.h"

#include <algorithm>
#include <vector>

#include "base/control_escape.h"

namespace telemetry::frame {

namespace {

std::string cell_text(const ColumnData& column, size_t row) {
  // Escaping comes before measuring, so the width counts what is printed and a line break cannot
  // split a row.
  return base::control_escaped(value_text(column, row).value_or("null"));
}

// Characters, not bytes: a table of texts in any script stays aligned.
size_t width(std::string_view text) {
  // Skips UTF-8 continuation bytes, which have the form 10xxxxxx: "é" is two bytes but counts as
  // 1.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string rule(const std::vector<size_t>& widths, std::string_view left, std::string_view fill,
                 std::string_view middle, std::string_view right) {
  std::string line(left);
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) line += middle;
    // Two more than the width, for the space on either side of a cell.
    for (size_t k = 0; k < widths[i] + 2; ++k) line += fill;
  }
  line += right;
  line += '\n';
  return line;
}

std::string row_line(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line = "│";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "┆";
    line += ' ';
    line += cells[i];
    // The subtraction is unsigned, so no cell may be wider than its column. In a column of width 5
    // the cell "2" gets 5 - 1 + 1 = 5 spaces.
    line.append(widths[i] - width(cells[i]) + 1, ' ');
  }
  line += "│\n";
  return line;
}

}  // namespace

std::string render_table(const Frame& frame) {
  const auto& columns = frame.columns();
  std::vector<std::string> header;
  std::vector<size_t> widths;
  for (const Column& column : columns) {
    header.push_back(column.name);
    widths.push_back(width(column.name));
  }
  std::vector<std::vector<std::string>> rows(frame.height());
  for (size_t r = 0; r < frame.height(); ++r) {
    for (size_t c = 0; c < columns.size(); ++c) {
      rows[r].push_back(cell_text(*columns[c].data, r));
      widths[c] = std::max(widths[c], width(rows[r].back()));
    }
  }
  std::string out = rule(widths, "┌", "─", "┬", "┐");
  out += row_line(header, widths);
  out += rule(widths, "╞", "═", "╪", "╡");
  for (const auto& row : rows) out += row_line(row, widths);
  out += rule(widths, "└", "─", "┴", "┘");
  return out;
}

}  // namespace telemetry::frame
