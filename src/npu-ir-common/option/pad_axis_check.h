// The consistency of the slice ranges of last-axis padding: each range holds a slice, stays
// within the chip's slices and overlaps no other.
#pragma once

#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/option/padding_records.h"

namespace npu_ir_common {

// The ranges are walked in ascending order of their starts (equal starts keep their order);
// the first failing range decides, with its first failing test in this order:
//   "PadAxisInfos: explicitly specified LastAxisPad should be applied to at least one slice"
//   "PadAxisInfos: slices_to_pad should not exceed num_slices"
//   "PadAxisInfos: slices_to_pad should not overlap"
base::Result<void, base::Report> validate_pad_axis_infos(std::span<const PadAxisInfo> infos, uint64_t num_slices);

// The same against the process-wide chip configuration's slice count.
base::Result<void, base::Report> validate_pad_axis_infos(std::span<const PadAxisInfo> infos);

}  // namespace npu_ir_common
