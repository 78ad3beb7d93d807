/*
 * Both branch settings are printed by visiting their variant with one lambda per alternative. A
 * new alternative needs its own lambda here, or the visit no longer compiles.
 */
#include "npu-ir/ve_pass/branch_settings.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace npu_ir {

fmt::appender format_display(fmt::appender out, const GenBranch& branch) {
  // The cast hands std::visit the std::variant base, whose alternatives the lambdas match.
  return std::visit(base::Overloaded{
                        [&](const gen_branch::WithNone&) { return fmt::format_to(out, "none"); },
                        [&](const gen_branch::WithLog&) { return fmt::format_to(out, "log"); },
                        [&](const gen_branch::WithBranchDecls& decls) {
                          // The false argument is fixed, which keeps the declarations on one line
                          // whatever form the caller prints in.
                          return fmt::format_to(out, "[{}]",
                                                vector_ops_common::branch_decls_text(decls.branch_decls, false));
                        },
                    },
                    static_cast<const GenBranch::variant&>(branch));
}

fmt::appender format_display(fmt::appender out, const AugBranch& branch) {
  return std::visit(
      base::Overloaded{
          [&](const aug_branch::WithNone&) { return fmt::format_to(out, "none"); },
          [&](const aug_branch::WithCount& count) { return fmt::format_to(out, "count {}", count.group_size); },
          [&](const aug_branch::WithValid&) { return fmt::format_to(out, "valid"); },
      },
      static_cast<const AugBranch::variant&>(branch));
}

}  // namespace npu_ir
