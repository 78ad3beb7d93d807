#include "npu-ir/tensor_kernel/text_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace npu_ir::tensor_kernel {

namespace {

// The code points that take two columns.
constexpr std::array<std::pair<uint32_t, uint32_t>, 14> kWideRanges{{
    {0x1100, 0x115f},
    {0x2329, 0x232a},
    {0x2e80, 0x303e},
    {0x3040, 0xa4cf},
    {0xac00, 0xd7a3},
    {0xf900, 0xfaff},
    {0xfe10, 0xfe19},
    {0xfe30, 0xfe6f},
    {0xff00, 0xff60},
    {0xffe0, 0xffe6},
    {0x1f300, 0x1f64f},
    {0x1f900, 0x1f9ff},
    {0x20000, 0x2fffd},
    {0x30000, 0x3fffd},
}};

bool is_wide(uint32_t code_point) {
  return std::any_of(kWideRanges.begin(), kWideRanges.end(), [&](const std::pair<uint32_t, uint32_t>& range) {
    return code_point >= range.first && code_point <= range.second;
  });
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

void append_padded(std::string& text, std::string_view cell, size_t width) {
  text += cell;
  text.append(width - display_width(cell), ' ');
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
    uint32_t code_point = length == 1 ? lead : lead & (0x3fU >> (length - 1));
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fU);
    }
    width += is_wide(code_point) ? 2 : 1;
    i += length;
  }
  return width;
}

std::string render_table(std::span<const TableRow> rows, TableRules rules) {
  std::array<size_t, 2> widths{};
  std::vector<std::array<std::vector<std::string_view>, 2>> cells;
  cells.reserve(rows.size());
  for (const TableRow& row : rows) {
    cells.push_back({lines_of(row.label), lines_of(row.text)});
    for (size_t c = 0; c < 2; ++c) {
      for (const std::string_view line : cells.back()[c]) widths[c] = std::max(widths[c], display_width(line));
    }
  }
  const std::string rule = "+" + std::string(widths[0] + 2, '-') + "+" + std::string(widths[1] + 2, '-') + "+\n";
  std::string text = rule;
  for (const auto& row : cells) {
    const size_t height = std::max(row[0].size(), row[1].size());
    for (size_t line = 0; line < height; ++line) {
      const auto cell = [&](size_t c) { return line < row[c].size() ? row[c][line] : std::string_view(); };
      text += "| ";
      append_padded(text, cell(0), widths[0]);
      text += " | ";
      append_padded(text, cell(1), widths[1]);
      text += " |\n";
    }
    if (rules == TableRules::EveryRow) text += rule;
  }
  return rules == TableRules::EveryRow ? text : text + rule;
}

}  // namespace npu_ir::tensor_kernel
