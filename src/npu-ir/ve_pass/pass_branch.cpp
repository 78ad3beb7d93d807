#include "npu-ir/ve_pass/pass_branch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/debug.h"
#include "base/overloaded.h"

namespace npu_ir {

fmt::appender format_display(fmt::appender out, const VeRhsId& id) {
  return std::visit(
      base::Overloaded{
          [&](const ve_rhs_id::Vrf& vrf) { return fmt::format_to(out, "VrfId({})", vrf.id.value); },
          [&](const ve_rhs_id::Vacc& vacc) {
            return fmt::format_to(out, "VaccId({}, {})", vacc.id.value, vacc.row_id.value);
          },
          [&](const ve_rhs_id::BrLog& log) { return fmt::format_to(out, "BrLogId{}", log.id.value); },
          [&](const ve_rhs_id::ScalarRegSram& sram) { return fmt::format_to(out, "ScalarSramId({})", sram.id.value); },
      },
      static_cast<const VeRhsId::variant&>(id));
}

fmt::appender format_display(fmt::appender out, const BranchOperand& operand) {
  return std::visit(base::Overloaded{
                        [&](const branch_operand::Const& constant) { return fmt::format_to(out, "{}", constant.v); },
                        [&](const branch_operand::Cached& cached) {
                          out = fmt::format_to(out, "Cached");
                          if (cached.write_cache_filter) out = fmt::format_to(out, "(G{})", *cached.write_cache_filter);
                          return out;
                        },
                        [&](const branch_operand::Load& load) {
                          out = fmt::format_to(out, "Load{:?}", load.id);
                          if (load.reshape_as) out = fmt::format_to(out, "({})", *load.reshape_as);
                          return out;
                        },
                    },
                    static_cast<const BranchOperand::variant&>(operand));
}

fmt::appender format_display(fmt::appender out, const IdSet& set) {
  return std::visit(
      base::Overloaded{
          [&](const id_set::ValidBranch& branch) { return fmt::format_to(out, "{}", fmt::join(branch.ids, ",")); },
          [&](const id_set::ValidGroup& group) { return fmt::format_to(out, "G{}", group.id); },
          [&](const id_set::ValidBitmap& bitmap) { return fmt::format_to(out, "{:#b}", bitmap.bitmap); },
          [&](const id_set::ValidAlways&) { return fmt::format_to(out, "true"); },
      },
      static_cast<const IdSet::variant&>(set));
}

fmt::appender format_display(fmt::appender out, const VePassBranch& branch) {
  out = fmt::format_to(out, "[{}] ", branch.valid_branch_ids);
  if (branch.operand) out = fmt::format_to(out, "%r={}", *branch.operand);
  if (branch.operand2) out = fmt::format_to(out, ",{}", *branch.operand2);
  return out;
}

}  // namespace npu_ir
