/*
 * Writes a pass as text by walking its nodes with a running shape that starts at the input shape.
 * The header lines, the node lines and the shape lines are all appended to one string. The shapes
 * are worked out afresh through next_shape; an output shape stored in the pass is neither read nor
 * printed.
 */
#include "npu-ir/ve_pass/pass_print.h"

#include <fmt/format.h>

#include <iterator>

#include "base/overloaded.h"

namespace npu_ir {
namespace {

// The register source of a right-hand shape, in the printed form of its VeRhsId.
std::string rhs_text(const RhsOperand& operand) {
  // The row id of a ScalarRegSram is not carried into the VeRhsId, so two operands that differ
  // only in it give the same text.
  return std::visit(
      base::Overloaded{
          [](const rhs_operand::Vrf& vrf) { return fmt::format("{}", VeRhsId(ve_rhs_id::Vrf{VrfId{vrf.id}})); },
          [](const rhs_operand::Vacc& vacc) {
            return fmt::format("{}", VeRhsId(ve_rhs_id::Vacc{VaccId{vacc.id}, {}}));
          },
          [](const rhs_operand::BrLog& log) { return fmt::format("{}", VeRhsId(ve_rhs_id::BrLog{BrLogId{log.id}})); },
          [](const rhs_operand::ScalarRegSram& sram) {
            return fmt::format("{}", VeRhsId(ve_rhs_id::ScalarRegSram{ScalarRegSramId{sram.id}}));
          },
      },
      static_cast<const RhsOperand::variant&>(operand));
}

}  // namespace

base::Result<void, base::Report> print_pass(std::string& out, const VePass& pass) {
  auto sink = std::back_inserter(out);
  fmt::format_to(sink, "gen_branch: {}\naug_branch: {}\nis_valid_count_simulated_by_branch: {}\n", pass.gen_branch,
                 pass.aug_branch, pass.is_valid_count_simulated_by_branch);
  if (pass.branch_log_shape) fmt::format_to(sink, "branch_log: {}\n", *pass.branch_log_shape);
  for (const auto& [operand, shape] : pass.rhs_shapes) fmt::format_to(sink, "{}: {}\n", rhs_text(operand), shape);
  if (pass.cache_shape) fmt::format_to(sink, "cache_shape: {}\n", *pass.cache_shape);
  fmt::format_to(sink, "{}\n", pass.input_shape);
  npu_ir_common::MultiShape shape = pass.input_shape;
  for (const VePassNode& node : pass.nodes) {
    VL_TRY(print_node(out, node));
    out += '\n';
    // The node's line is already in `out` here, so it stays as the last line when its shape fails.
    // `shape` goes in as a copy because the old shape is still needed for the comparison below.
    npu_ir_common::MultiShape next = VL_TRY(node.next_shape(shape, pass.original_shape.has_value()));
    if (next != shape) fmt::format_to(sink, "{}\n", next);
    shape = std::move(next);
  }
  return {};
}

}  // namespace npu_ir
