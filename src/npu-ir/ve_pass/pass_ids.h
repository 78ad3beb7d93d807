// The numbers a vector-engine pass names things by, each stored as the bare number: branch,
// row and group ids, and the ids of the register sources an operand is loaded from.
#pragma once

#include <compare>
#include <cstdint>

#include "base/reflect.h"

namespace npu_ir {

namespace ve_id {
inline constexpr char kBranchId[] = "BranchId";
inline constexpr char kRowId[] = "RowId";
inline constexpr char kGroupId[] = "GroupId";
inline constexpr char kVrfId[] = "VrfId";
inline constexpr char kVaccId[] = "VaccId";
inline constexpr char kBrLogId[] = "BrLogId";
inline constexpr char kScalarRegSramId[] = "ScalarRegSramId";

template <const char* kName>
struct Id {
  uint64_t value = 0;
  friend auto operator<=>(const Id&, const Id&) = default;
  VL_TUPLE_RECORD_IN_CLASS(Id, kName, value)
};
}  // namespace ve_id

using BranchId = ve_id::Id<ve_id::kBranchId>;
using RowId = ve_id::Id<ve_id::kRowId>;
using GroupId = ve_id::Id<ve_id::kGroupId>;
using VrfId = ve_id::Id<ve_id::kVrfId>;
using VaccId = ve_id::Id<ve_id::kVaccId>;
using BrLogId = ve_id::Id<ve_id::kBrLogId>;
using ScalarRegSramId = ve_id::Id<ve_id::kScalarRegSramId>;

}  // namespace npu_ir
