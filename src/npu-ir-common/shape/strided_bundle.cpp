/*
 * Splits a two-sided transfer into two plain strided layouts that match axis by axis in tag and
 * size and differ only in strides and base.
 */
#include "npu-ir-common/shape/strided_bundle.h"

namespace npu_ir_common {

std::array<OriginalShape, 2> Bundle::sides() const {
  std::array<OriginalShape, 2> sides{OriginalShape{{}, bases.first}, OriginalShape{{}, bases.second}};
  for (const BundleAxis& axis : axes) {
    sides[0].axes.push_back(StridedAxis{axis.tag, axis.size, axis.strides.first});
    sides[1].axes.push_back(StridedAxis{axis.tag, axis.size, axis.strides.second});
  }
  return sides;
}

}  // namespace npu_ir_common
