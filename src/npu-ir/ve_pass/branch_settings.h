// The branch settings of a vector-engine pass: how it generates branches and how it augments
// them. The pass printer writes "gen_branch: " and "aug_branch: " lines with these forms.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <variant>

#include "base/reflect.h"
#include "vector-ops-common/pass_values.h"

namespace npu_ir {

namespace gen_branch {
struct WithNone {
  friend bool operator==(const WithNone&, const WithNone&) = default;
};
VL_RECORD(WithNone, "WithNone")
struct WithLog {
  friend bool operator==(const WithLog&, const WithLog&) = default;
};
VL_RECORD(WithLog, "WithLog")
struct WithBranchDecls {
  vector_ops_common::BranchDecls branch_decls;
  friend bool operator==(const WithBranchDecls&, const WithBranchDecls&) = default;
};
VL_RECORD(WithBranchDecls, "WithBranchDecls", branch_decls)
}  // namespace gen_branch

// Printed "none", "log", or the declarations in brackets on one line, "[0: != 1i, 3: true]",
// also in the alternate form.
struct GenBranch : std::variant<gen_branch::WithNone, gen_branch::WithLog, gen_branch::WithBranchDecls> {
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const GenBranch& branch);
};

namespace aug_branch {
struct WithNone {
  friend bool operator==(const WithNone&, const WithNone&) = default;
};
VL_RECORD(WithNone, "WithNone")
struct WithCount {
  uint64_t group_size = 0;
  friend bool operator==(const WithCount&, const WithCount&) = default;
};
VL_RECORD(WithCount, "WithCount", group_size)
struct WithValid {
  friend bool operator==(const WithValid&, const WithValid&) = default;
};
VL_RECORD(WithValid, "WithValid")
}  // namespace aug_branch

// Printed "none", "count " and the group size, or "valid".
struct AugBranch : std::variant<aug_branch::WithNone, aug_branch::WithCount, aug_branch::WithValid> {
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const AugBranch& branch);
};

}  // namespace npu_ir
