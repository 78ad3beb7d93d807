#include "npu-ir-common/axis/align.h"

#include "npu-ir-common/axis/strided_axis.h"

namespace npu_ir_common {

std::vector<uint64_t> unravel_offset(int64_t& offset, std::span<const StridedAxis> axes) {
  std::vector<uint64_t> positions;
  positions.reserve(axes.size());
  for (const StridedAxis& axis : axes) {
    const int64_t quotient = base::strict_div(offset, axis.stride);
    offset %= axis.stride;
    if (quotient < 0) base::panic_unwrap_err("TryFromIntError(())");
    positions.push_back(static_cast<uint64_t>(quotient));
  }
  return positions;
}

}  // namespace npu_ir_common
