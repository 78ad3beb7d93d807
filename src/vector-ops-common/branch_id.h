// The id of a vector-engine branch: stored as the bare number, rendered "BranchId(3)". Branch
// declarations give it and the pass records name branches by it.
#pragma once

#include "base/named_number.h"

namespace vector_ops_common {

inline constexpr char kBranchIdName[] = "BranchId";
using BranchId = base::NamedNumber<kBranchIdName>;

}  // namespace vector_ops_common
