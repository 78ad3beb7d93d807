#include "npu-ir/tensor_kernel/kernel_table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "base/debug.h"
#include "npu-ir/tensor_kernel/read_derivations.h"

namespace npu_ir::tensor_kernel {

namespace {

// Rows of one section: the label on the first row only.
class Section {
 public:
  Section(std::vector<TableRow>& rows, std::string_view label) : rows_(rows), label_(label) {}
  void add(std::string text) { rows_.push_back(TableRow{std::exchange(label_, std::string()), std::move(text)}); }

 private:
  std::vector<TableRow>& rows_;
  std::string label_;
};

template <class List>
void add_each(Section& section, const List& list) {
  for (const auto& entry : list) section.add(fmt::format("{}", entry));
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

template <KernelSize Size>
base::Result<std::vector<TableRow>, base::Report> table_rows(const BasicRead<Size>& read, std::string_view label) {
  std::vector<TableRow> rows;
  Section section(rows, label);
  section.add(fmt::format("{}", read.input));
  if (!read.subtraction.is_none()) section.add(fmt::format("{}", read.subtraction));
  add_each(section, read.paddings);
  add_each(section, read.slides);
  add_each(section, read.strides);
  add_each(section, read.tiles);
  section.add(fmt::format("{}", VL_TRY(output_descriptor(read))));
  return rows;
}

template <KernelSize Size>
std::vector<TableRow> table_rows(const BasicEinOps<Size>& ein_ops) {
  std::vector<TableRow> rows;
  Section section(rows, "EinOps");
  const BasicReduce<Size>& reduce = ein_ops.reduce;
  section.add(fmt::format("{}", reduce.input));
  if (!ein_ops.mul_source.empty()) section.add(fmt::format("(mul source: {})", ein_ops.mul_source));
  std::string text = fmt::format("reduce: {} {}", reduce.mode, fmt::join(reduce.axes, ", "));
  if (!reduce.source.empty()) text += fmt::format("      // {}", reduce.source);
  section.add(std::move(text));
  return rows;
}

template <KernelSize Size>
base::Result<std::vector<TableRow>, base::Report> table_rows(const BasicTensorKernel<Size>& kernel) {
  std::vector<TableRow> rows;
  for (std::size_t i = 0; i < kernel.reads.size(); ++i) {
    std::vector<TableRow> read_rows = VL_TRY(table_rows(kernel.reads[i], fmt::format("INPUT[{}]", i)));
    rows.insert(rows.end(), std::make_move_iterator(read_rows.begin()), std::make_move_iterator(read_rows.end()));
  }
  if (kernel.ein_ops) {
    std::vector<TableRow> ein_rows = table_rows(*kernel.ein_ops);
    rows.insert(rows.end(), std::make_move_iterator(ein_rows.begin()), std::make_move_iterator(ein_rows.end()));
  }
  // The vector operations show their rendering until the program printer of the vector-ops
  // language gives them rows of their own.
  if (kernel.vector_ops) rows.push_back(TableRow{"VectorOps", fmt::format("{:?}", base::dbg(*kernel.vector_ops))});
  Section write(rows, "Write");
  write.add(fmt::format("{}", kernel.write.input));
  write.add(fmt::format("{}", kernel.write.output));
  return rows;
}

std::string render_table(std::span<const TableRow> rows) {
  std::array<std::size_t, 2> widths{};
  std::vector<std::array<std::vector<std::string_view>, 2>> cells;
  cells.reserve(rows.size());
  for (const TableRow& row : rows) {
    cells.push_back({lines_of(row.label), lines_of(row.text)});
    for (std::size_t c = 0; c < 2; ++c) {
      for (const std::string_view line : cells.back()[c]) widths[c] = std::max(widths[c], line.size());
    }
  }
  const std::string rule = fmt::format("+{}+{}+\n", std::string(widths[0] + 2, '-'), std::string(widths[1] + 2, '-'));
  std::string text = rule;
  for (const auto& row : cells) {
    const std::size_t height = std::max(row[0].size(), row[1].size());
    for (std::size_t line = 0; line < height; ++line) {
      const auto cell = [&](std::size_t c) { return line < row[c].size() ? row[c][line] : std::string_view(); };
      text += fmt::format("| {:<{}} | {:<{}} |\n", cell(0), widths[0], cell(1), widths[1]);
    }
  }
  return text + rule;
}

template <KernelSize Size>
base::Result<std::string, base::Report> long_form(const BasicTacticKernel<Size>& kernel) {
  const std::vector<TableRow> rows = VL_TRY(table_rows(kernel.inner));
  return fmt::format("{}{}", kernel, render_table(rows));
}

NPU_IR_KERNEL_TABLE_INSTANCES_(, uint64_t)
NPU_IR_KERNEL_TABLE_INSTANCES_(, npu_ir_common::SymExpr)

}  // namespace npu_ir::tensor_kernel
