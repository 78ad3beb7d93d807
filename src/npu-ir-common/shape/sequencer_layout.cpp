/*
 * Simplifies a copy of a strided shape's axes, then reads the step counts, offset and strides of
 * the loops from it, each narrowing checked.
 */
#include "npu-ir-common/shape/sequencer_layout.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/arith.h"
#include "npu-config/checked_values.h"

namespace npu_ir_common {

base::Result<SequencerLayout, base::Report> sequencer_layout(const StridedShape& shape) {
  StridedShape loops{shape.axes, shape.offset};
  loops.untag_except(std::nullopt);
  loops.compact_around(true, AxisSelector(LastSelector{}), std::nullopt);
  std::vector<uint64_t> sizes;
  for (const StridedAxis& axis : loops.axes) sizes.push_back(axis.size);
  SequencerLayout layout;
  layout.limits = VL_TRY(npu_config::sequencer_limits(std::move(sizes)));
  const base::Report conversion(npu_config::TryFromIntError{});
  if (loops.offset < 0) return base::unexpected(conversion);
  layout.offset = static_cast<uint64_t>(loops.offset);
  std::size_t level = 0;
  // The axes are walked backwards because the layout puts the innermost loop first. The level
  // stays inside the array since sequencer_limits has already refused too many loops.
  for (auto axis = loops.axes.rbegin(); axis != loops.axes.rend(); ++axis, ++level) {
    const std::optional<int32_t> stride = base::checked_cast<int32_t>(axis->stride);
    if (!stride) return base::unexpected(conversion);
    layout.strides[level] = *stride;
  }
  return layout;
}

}  // namespace npu_ir_common
