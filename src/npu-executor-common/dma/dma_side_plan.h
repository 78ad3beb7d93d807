// The loop nest of one side of a DMA bundle as the chip's DMA sequencer runs it: eight levels,
// innermost first, each a 16-bit count and a signed 32-bit byte stride, and a base address.
// Levels the side does not need hold count 1 and stride 0.
#pragma once

#include <array>
#include <cstdint>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-config/sequencer_limits.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_executor_common::dma {

struct DmaSidePlan {
  npu_config::SequencerLimits sizes{};
  std::array<int32_t, npu_config::kSequencerEntries> strides{};
  int64_t base = 0;
  friend bool operator==(const DmaSidePlan&, const DmaSidePlan&) = default;
};
VL_RECORD(DmaSidePlan, "DmaSidePlan", sizes, strides, base)

// The side's axes (outermost first) as a loop nest. Axes of one position or none are left out,
// and an axis that continues the one inside it (its stride the inner's stride times the inner's
// size) is merged into it while the count fits 16 bits; entry 0's stride is the run length of a
// source side (0 when no axis takes a loop). Errors: "insufficient sequencer entries: required
// {}" above eight levels, "{} is too large for Limit" for a count above 65535, "out of range
// integral type conversion attempted" for a negative base or a stride beyond 32 bits.
base::Result<DmaSidePlan, base::Report> plan_dma_side(const npu_ir_common::OriginalShape& side);

}  // namespace npu_executor_common::dma
