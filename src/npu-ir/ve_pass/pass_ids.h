// The numbers a vector-engine pass names things by, each stored as the bare number: the ALU
// of a node, branch, row and group ids, and the ids of the register sources an operand is
// loaded from.
#pragma once

#include "base/named_number.h"
#include "vector-ops-common/branch_id.h"

namespace npu_ir {

namespace ve_id {
inline constexpr char kAluId[] = "AluId";
inline constexpr char kRowId[] = "RowId";
inline constexpr char kGroupId[] = "GroupId";
inline constexpr char kVrfId[] = "VrfId";
inline constexpr char kVaccId[] = "VaccId";
inline constexpr char kBrLogId[] = "BrLogId";
inline constexpr char kScalarRegSramId[] = "ScalarRegSramId";
}  // namespace ve_id

// The ALU index as stored, any number; vector_ops_common::AluId is the checked index 0 to 30
// (VePassNode::alu).
using StoredAluId = base::NamedNumber<ve_id::kAluId>;
using BranchId = vector_ops_common::BranchId;
using RowId = base::NamedNumber<ve_id::kRowId>;
using GroupId = base::NamedNumber<ve_id::kGroupId>;
using VrfId = base::NamedNumber<ve_id::kVrfId>;
using VaccId = base::NamedNumber<ve_id::kVaccId>;
using BrLogId = base::NamedNumber<ve_id::kBrLogId>;
using ScalarRegSramId = base::NamedNumber<ve_id::kScalarRegSramId>;

}  // namespace npu_ir
