// The printed table of a tensor kernel: rows of two cells, a label and a text, for each read
// (labelled "INPUT[i]"), the ein-ops, the vector operations and the write, drawn with "+",
// "-" and "|". The long form of a tactic kernel is its printed form followed by this table.
//
//   a read:     label | input descriptor; "sub: .." unless None; one row per padding, slide,
//                     stride and tile; the descriptor of what the read yields
//   ein-ops:    "EinOps" | the reduce input's descriptor; "(mul source: ..)" unless empty;
//                     "reduce: + h, w" with "      // " and the source unless empty
//   vector ops: "VectorOps" | ""; "#i" | instruction i, with " // " and its source (printer.h)
//   write:      "Write" | input descriptor; output descriptor
// A label shows on a section's first row only. The rows of a read fail where its axes do
// (read_derivations.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir/tensor_kernel/kernel_records.h"
#include "npu-ir/tensor_kernel/text_table.h"

namespace npu_ir::tensor_kernel {

template <KernelSize Size>
base::Result<std::vector<TableRow>, base::Report> table_rows(const BasicRead<Size>& read, std::string_view label);
template <KernelSize Size>
std::vector<TableRow> table_rows(const BasicEinOps<Size>& ein_ops);
template <KernelSize Size>
base::Result<std::vector<TableRow>, base::Report> table_rows(const BasicTensorKernel<Size>& kernel);

template <KernelSize Size>
base::Result<std::string, base::Report> long_form(const BasicTacticKernel<Size>& kernel);

#define NPU_IR_KERNEL_TABLE_INSTANCES_(EXTERN, Size)                                                            \
  EXTERN template base::Result<std::vector<TableRow>, base::Report> table_rows(const BasicRead<Size>&,          \
                                                                               std::string_view);               \
  EXTERN template std::vector<TableRow> table_rows(const BasicEinOps<Size>&);                                   \
  EXTERN template base::Result<std::vector<TableRow>, base::Report> table_rows(const BasicTensorKernel<Size>&); \
  EXTERN template base::Result<std::string, base::Report> long_form(const BasicTacticKernel<Size>&);
NPU_IR_KERNEL_TABLE_INSTANCES_(extern, uint64_t)
NPU_IR_KERNEL_TABLE_INSTANCES_(extern, npu_ir_common::SymExpr)

}  // namespace npu_ir::tensor_kernel
