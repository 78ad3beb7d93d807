/*
 * Turns the axes of one DMA side into the fixed eight-level nest that the address generator walks.
 * Axes are first merged where they run on without a gap, which saves levels, and the sequencer
 * helpers then check the counts and strides and fill up the unused levels. The merge changes
 * neither the addresses nor their order.
 */
#include "npu-executor-common/dma/dma_side_plan.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/arith.h"
#include "npu-ir-common/access/sequencer_entries.h"

namespace npu_executor_common::dma {

namespace {

struct Level {
  uint64_t size = 0;
  int64_t stride = 0;
};

// Innermost first: each axis of more than one position, merged into the level inside it where
// it continues that level. Axes of one position or none take no loop.
std::vector<Level> merged_levels(const npu_ir_common::OriginalShape& side) {
  std::vector<Level> levels;
  for (auto axis = side.axes.rbegin(); axis != side.axes.rend(); ++axis) {
    if (axis->size <= 1) continue;
    // An inner axis of 4 steps of 8 bytes followed by an outer one of 3 steps of 32 becomes a
    // level of 12 steps of 8, since 8 * 4 = 32. Dividing 65535 by the inner size bounds the merged
    // count without overflow; an axis that would exceed it starts a new level.
    const bool continues = !levels.empty() &&
                           axis->size <= std::numeric_limits<uint16_t>::max() / levels.back().size &&
                           base::checked_mul(levels.back().stride, static_cast<int64_t>(levels.back().size)) ==
                               axis->stride;
    if (continues) {
      levels.back().size *= axis->size;
    } else {
      levels.push_back({axis->size, axis->stride});
    }
  }
  return levels;
}

}  // namespace

base::Result<DmaSidePlan, base::Report> plan_dma_side(const npu_ir_common::OriginalShape& side) {
  const std::vector<Level> levels = merged_levels(side);
  std::vector<uint64_t> sizes;
  std::vector<int64_t> strides;
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    sizes.push_back(level->size);
    strides.push_back(level->stride);
  }
  DmaSidePlan plan;
  plan.sizes = VL_TRY(npu_config::sequencer_limits(std::move(sizes)));
  // Must come before the cast below, which would turn a negative base into a huge one.
  if (side.base < 0) return base::unexpected(base::Report("out of range integral type conversion attempted"));
  const npu_ir_common::SequencerStrides entries =
      VL_TRY(npu_ir_common::sequencer_stride_entries(static_cast<uint64_t>(side.base), strides));
  plan.strides = entries.entries;
  plan.base = side.base;
  return plan;
}

}  // namespace npu_executor_common::dma
