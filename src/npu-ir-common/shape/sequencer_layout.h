// A strided shape as an address sequencer walks it: at most eight nested loops, each with a
// 16-bit step count and a signed 32-bit stride, innermost loop first.
#pragma once

#include <array>
#include <cstdint>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-config/sequencer_limits.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

struct SequencerLayout {
  // Step counts, innermost loop first; unused levels hold 1.
  npu_config::SequencerLimits limits{};
  // Strides in the shape's units, innermost loop first; unused levels hold 0.
  std::array<int32_t, npu_config::kSequencerEntries> strides{};
  uint64_t offset = 0;
  friend bool operator==(const SequencerLayout&, const SequencerLayout&) = default;
};
VL_RECORD(SequencerLayout, "SequencerLayout", limits, strides, offset)

// The shape's axes untagged and compacted around the innermost axis (which stays a loop of
// its own), as sequencer loops. Fails with the errors of npu_config::sequencer_limits (more
// than eight loops, a step count above 65535), then for a negative offset and for a stride
// beyond 32 bits ("out of range integral type conversion attempted"). The shape is not
// changed.
base::Result<SequencerLayout, base::Report> sequencer_layout(const StridedShape& shape);

}  // namespace npu_ir_common
