/*
 * Prints both kinds of unlabeled shape, turns symbolic sizes into integers and reorders symbolic
 * axes.
 */
#include "npu-ir-common/shape/unlabeled_shape.h"

#include <string>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-ir-common/shape/axis_list_rules.h"

namespace npu_ir_common {

fmt::appender format_display(fmt::appender out, const UnlabeledShape& shape) {
  return fmt::format_to(out, "[{}]", fmt::join(shape.sizes, ", "));
}

bool debug_fmt(base::DebugWriter& writer, const UnlabeledShape& shape) {
  return base::render_debug(writer, shape.sizes);
}

base::Result<UnlabeledShape, base::Report> DynamicUnlabeledShape::to_static() const {
  UnlabeledShape shape;
  shape.sizes.reserve(sizes.size());
  // VL_TRY returns the error of the first size that fails, and the partly filled shape is dropped.
  for (const SymExpr& size : sizes) shape.sizes.push_back(VL_TRY(size.to_constant()));
  return shape;
}

void DynamicUnlabeledShape::permute(std::span<const uint64_t> perm) {
  // The lengths are compared before the gather, which takes one entry of `perm` per new axis:
  // sizes [a, b, c] with a perm of [2, 0, 1] become [c, a, b].
  if (perm.size() != sizes.size()) {
    base::panic_assert_eq_failed(std::to_string(perm.size()), std::to_string(sizes.size()),
                                 fmt::format("{:?}: {:?}", *this, base::dbg(perm)));
  }
  sizes = gather_by_permutation(std::span<const SymExpr>(sizes), perm);
}

fmt::appender format_display(fmt::appender out, const DynamicUnlabeledShape& shape) {
  return fmt::format_to(out, "Dynamic[{}]", fmt::join(shape.sizes, ", "));
}

bool debug_fmt(base::DebugWriter& writer, const DynamicUnlabeledShape& shape) {
  return base::render_debug(writer, shape.sizes);
}

}  // namespace npu_ir_common
