// The shape kinds that carry nothing but a size per axis: UnlabeledShape (integer sizes) and
// DynamicUnlabeledShape (symbolic sizes, known only at run time). Their axes are told apart by
// position alone; a rank of 0 is allowed and sizes are not checked.
//
// Stored as {"sizes": [...]}. An UnlabeledShape prints and renders as its size list, [1, 3];
// a DynamicUnlabeledShape prints as Dynamic[n, 3] and renders as the list of its sizes'
// renderings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <fmt/core.h>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

struct UnlabeledShape {
  std::vector<uint64_t> sizes;

  friend bool operator==(const UnlabeledShape&, const UnlabeledShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const UnlabeledShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const UnlabeledShape& shape);
};
VL_RECORD(UnlabeledShape, "UnlabeledShape", sizes)

struct DynamicUnlabeledShape {
  std::vector<SymExpr> sizes;

  // The shape with the constant value of every size, or the error of the first size that is
  // not a non-negative constant.
  base::Result<UnlabeledShape, base::Report> to_static() const;
  // New axis i is old axis perm[i]. `perm` must hold one position below the rank per axis
  // (a broken invariant otherwise); it need not be a permutation.
  void permute(std::span<const uint64_t> perm);

  friend bool operator==(const DynamicUnlabeledShape&, const DynamicUnlabeledShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const DynamicUnlabeledShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const DynamicUnlabeledShape& shape);
};
VL_RECORD(DynamicUnlabeledShape, "DynamicUnlabeledShape", sizes)

}  // namespace npu_ir_common
