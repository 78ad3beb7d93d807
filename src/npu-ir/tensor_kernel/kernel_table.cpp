/*
 * Builds the rows of a kernel's table section by section, in the order reads, ein-ops, vector
 * operations, write, and joins the drawn table to the kernel's printed form. Deriving what a read
 * yields is the step here that reports errors, and the error passes up through the kernel's rows
 * to the long form, so a caller gets a whole table or none.
 */
#include "npu-ir/tensor_kernel/kernel_table.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "npu-ir/tensor_kernel/read_derivations.h"

namespace npu_ir::tensor_kernel {

namespace {

// Rows of one section: the label on the first row only.
class Section {
 public:
  // Keeps a reference to the caller's vector, not to its elements, so the vector may reallocate
  // but must outlive the section.
  Section(std::vector<TableRow>& rows, std::string_view label) : rows_(rows), label_(label) {}
  // The exchange hands the label to the first row and leaves an empty one for the rows after it.
  void add(std::string text) { rows_.push_back(TableRow{std::exchange(label_, std::string()), std::move(text)}); }

 private:
  std::vector<TableRow>& rows_;
  std::string label_;
};

// An empty list adds no row and so leaves the label unspent.
template <class List>
void add_each(Section& section, const List& list) {
  for (const auto& entry : list) section.add(fmt::format("{}", entry));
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
  // Recomputes the axes after all steps, so a step that doesn't fit its axis shows up here and the
  // rows gathered so far are dropped.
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
  // The program labels its own rows, so no Section wraps them.
  if (kernel.vector_ops) {
    std::vector<TableRow> program_rows = kernel.vector_ops->table_rows();
    rows.insert(rows.end(), std::make_move_iterator(program_rows.begin()), std::make_move_iterator(program_rows.end()));
  }
  Section write(rows, "Write");
  write.add(fmt::format("{}", kernel.write.input));
  write.add(fmt::format("{}", kernel.write.output));
  return rows;
}

template <KernelSize Size>
base::Result<std::string, base::Report> long_form(const BasicTacticKernel<Size>& kernel) {
  // The rows come first, so an error returns before any text is formatted.
  const std::vector<TableRow> rows = VL_TRY(table_rows(kernel.inner));
  return fmt::format("{}{}", kernel, render_table(rows));
}

// The empty first argument turns the header's extern declarations into the definitions, one set
// per size type; a template added to the macro needs its body in this file.
NPU_IR_KERNEL_TABLE_INSTANCES_(, uint64_t)
NPU_IR_KERNEL_TABLE_INSTANCES_(, npu_ir_common::SymExpr)

}  // namespace npu_ir::tensor_kernel
