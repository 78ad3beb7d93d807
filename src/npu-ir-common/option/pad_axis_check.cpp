#include "npu-ir-common/option/pad_axis_check.h"

#include <algorithm>
#include <vector>

#include "npu-config/global_config.h"

namespace npu_ir_common {

base::Result<void, base::Report> validate_pad_axis_infos(std::span<const PadAxisInfo> infos, uint64_t num_slices) {
  std::vector<PadAxisInfo> sorted(infos.begin(), infos.end());
  std::ranges::stable_sort(sorted, {}, [](const PadAxisInfo& info) { return info.slices_to_pad.start; });
  uint64_t previous_end = 0;
  for (const PadAxisInfo& info : sorted) {
    const SliceRange& range = info.slices_to_pad;
    if (range.start >= range.end) {
      return base::unexpected(
          base::Report("PadAxisInfos: explicitly specified LastAxisPad should be applied to at least one slice"));
    }
    if (range.end > num_slices) {
      return base::unexpected(base::Report("PadAxisInfos: slices_to_pad should not exceed num_slices"));
    }
    if (range.start < previous_end) {
      return base::unexpected(base::Report("PadAxisInfos: slices_to_pad should not overlap"));
    }
    previous_end = range.end;
  }
  return {};
}

base::Result<void, base::Report> validate_pad_axis_infos(std::span<const PadAxisInfo> infos) {
  return validate_pad_axis_infos(infos, npu_config::global_config().num_slices);
}

}  // namespace npu_ir_common
