#include "npu-ir-common/access/sequencer_entries.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "base/panic.h"
#include "npu-config/checked_values.h"
#include "npu-config/sequencer_limits.h"

namespace npu_ir_common {

StridedShape strided_shape_from_sizes_and_strides(std::span<const uint64_t> sizes, std::span<const int64_t> strides) {
  if (sizes.size() != strides.size()) {
    base::panic_assert_eq_failed(std::to_string(sizes.size()), std::to_string(strides.size()));
  }
  StridedShape shape;
  for (std::size_t k = 0; k < sizes.size(); ++k) shape.axes.push_back(StridedAxis{NoneTag{}, sizes[k], strides[k]});
  if (auto checked = shape.check_non_negative_strides(); !checked) {
    base::panic(fmt::format("strided shape of sizes and strides: {}", checked.error().message()));
  }
  return shape;
}

base::Result<SequencerStrides, base::Report> sequencer_stride_entries(uint64_t offset,
                                                                      std::span<const int64_t> strides) {
  SequencerStrides result;
  result.offset = offset;
  if (strides.size() > result.entries.size()) {
    return base::unexpected(base::Report(npu_config::InsufficientSequencerEntries{strides.size()}));
  }
  for (std::size_t k = 0; k < strides.size(); ++k) {
    const int64_t stride = strides[strides.size() - 1 - k];
    if (stride < std::numeric_limits<int32_t>::min() || stride > std::numeric_limits<int32_t>::max()) {
      return base::unexpected(base::Report(npu_config::TryFromIntError{}));
    }
    result.entries[k] = static_cast<int32_t>(stride);
  }
  return result;
}

}  // namespace npu_ir_common
