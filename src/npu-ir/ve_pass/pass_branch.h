// The branches of a vector-engine pass node as the IR stores them: per set of branch ids, the
// right-hand operand the node's ALU uses (an immediate, the register-file cache, or a value
// loaded from a register source) and a second immediate.
//
// Printed forms: a branch "[0,2] %r=LoadVacc { id: VaccId(1), row_id: RowId(2) }" or
// "[G3] %r=Cached(G1),2e0f"; the id sets "0,2", "G3", "0b101", "true".
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir/ve_pass/pass_ids.h"
#include "vector-ops-common/pass_values.h"

namespace npu_ir {

namespace ve_rhs_id {
struct Vrf {
  VrfId id;
  friend bool operator==(const Vrf&, const Vrf&) = default;
};
VL_RECORD(Vrf, "Vrf", id)
struct Vacc {
  VaccId id;
  RowId row_id;
  friend bool operator==(const Vacc&, const Vacc&) = default;
};
VL_RECORD(Vacc, "Vacc", id, row_id)
struct BrLog {
  BrLogId id;
  friend bool operator==(const BrLog&, const BrLog&) = default;
};
VL_RECORD(BrLog, "BrLog", id)
struct ScalarRegSram {
  ScalarRegSramId id;
  friend bool operator==(const ScalarRegSram&, const ScalarRegSram&) = default;
};
VL_RECORD(ScalarRegSram, "ScalarRegSram", id)
}  // namespace ve_rhs_id

// The register source of a loaded operand. Printed "VrfId(1)", "VaccId(1, 2)", "BrLogId1" or
// "ScalarSramId(1)".
struct VeRhsId : std::variant<ve_rhs_id::Vrf, ve_rhs_id::Vacc, ve_rhs_id::BrLog, ve_rhs_id::ScalarRegSram> {
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const VeRhsId& id);
};

namespace branch_operand {
struct Const {
  vector_ops_common::PassOperand v;
  friend bool operator==(const Const&, const Const&) = default;
};
VL_RECORD(Const, "Const", v)
// The value written earlier to the register-file cache, optionally filtered by a group.
struct Cached {
  std::optional<GroupId> write_cache_filter;
  friend bool operator==(const Cached&, const Cached&) = default;
};
VL_RECORD(Cached, "Cached", write_cache_filter)
// A value loaded from a register source, seen in `reshape_as` when present.
struct Load {
  VeRhsId id;
  std::optional<npu_ir_common::MultiShape> reshape_as;
  friend bool operator==(const Load&, const Load&) = default;
};
VL_RECORD(Load, "Load", id, reshape_as)
}  // namespace branch_operand

struct BranchOperand : std::variant<branch_operand::Const, branch_operand::Cached, branch_operand::Load> {
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const BranchOperand& operand);
};

namespace id_set {
struct ValidBranch {
  std::vector<BranchId> ids;
  friend bool operator==(const ValidBranch&, const ValidBranch&) = default;
};
VL_RECORD(ValidBranch, "ValidBranch", ids)
struct ValidGroup {
  GroupId id;
  friend bool operator==(const ValidGroup&, const ValidGroup&) = default;
};
VL_RECORD(ValidGroup, "ValidGroup", id)
struct ValidBitmap {
  uint8_t bitmap = 0;
  friend bool operator==(const ValidBitmap&, const ValidBitmap&) = default;
};
VL_RECORD(ValidBitmap, "ValidBitmap", bitmap)
struct ValidAlways {
  friend bool operator==(const ValidAlways&, const ValidAlways&) = default;
};
VL_RECORD(ValidAlways, "ValidAlways")
}  // namespace id_set

// A lane's branch code: four bits, the branch id as a thermometer code in bits 0 to 2 and the
// lane's group bit in bit 3; the code of branch id 4 is -1 (all bits set). Only the low four
// bits of the byte count.
using BranchCode = int8_t;

// The code of a branch id: 0, 1, 3, 7 for ids 0 to 3, -1 for 4; "invalid branch id" above 4.
base::Result<BranchCode, base::Report> branch_code(BranchId id);

// The branch codes a branch applies to.
struct IdSet : std::variant<id_set::ValidBranch, id_set::ValidGroup, id_set::ValidBitmap, id_set::ValidAlways> {
  using variant::variant;
  // The bitmap of a ValidBitmap; none for the other sets.
  std::optional<uint8_t> bitmap() const;
  // Whether the set selects a lane of the code. ValidBranch: the branch id of the code's low
  // three bits (its leading one-bits; 15 is id 4) is listed; a code that no branch id and group
  // bit give is a broken invariant. ValidGroup: the group is the code's bit 3. ValidBitmap
  // selects none, ValidAlways every code.
  bool contains(BranchCode code) const;
  friend fmt::appender format_display(fmt::appender out, const IdSet& set);
};

// "operand" and "operand2" must be present, null when absent.
struct VePassBranch {
  std::optional<BranchOperand> operand;
  std::optional<vector_ops_common::PassOperand> operand2;
  IdSet valid_branch_ids;
  // The f32 value of the second operand; none without one, an error for an integer one.
  base::Result<std::optional<float>, base::Report> operand2_f32() const;
  friend bool operator==(const VePassBranch&, const VePassBranch&) = default;
  friend fmt::appender format_display(fmt::appender out, const VePassBranch& branch);
};
VL_RECORD(VePassBranch, "VePassBranch", operand, operand2, valid_branch_ids)

}  // namespace npu_ir
