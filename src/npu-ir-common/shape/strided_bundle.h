// A strided bundle: the two sides of one DMA transfer over common axes. Each axis carries a
// stride per side, and each side has a base; splitting gives the source layout (side 0) and
// the destination layout (side 1).
//
// Stored as {"bases": [src, dst], "axes": [{"tag": .., "size": n, "strides": [src, dst]}]};
// a pair is an array of at least two integers (further ones are ignored).
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_ir_common {

struct BundleAxis {
  AxisTag tag;
  uint64_t size = 0;
  std::pair<int64_t, int64_t> strides;
  friend bool operator==(const BundleAxis&, const BundleAxis&) = default;
};
VL_RECORD(BundleAxis, "BundleAxis", tag, size, strides)

struct Bundle {
  std::pair<int64_t, int64_t> bases;
  std::vector<BundleAxis> axes;

  // Side 0 (source) and side 1 (destination): the axes with that side's strides, based at
  // that side's base.
  std::array<OriginalShape, 2> sides() const;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};
VL_RECORD(Bundle, "Bundle", bases, axes)

}  // namespace npu_ir_common
