/*
 * Turns an operand's valid sizes into at most two zero-filled regions of a last-axis mask. The
 * tail axis gives the valid positions within a slice, and the chip, cluster or partitioning axes
 * give the slice counts. The two regions never overlap, because the first stops at the slice where
 * the second starts.
 */
#include "npu-executor-common/ve_pass/operand_mask.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TaggedAxis;

// The last-axis mask widens each partitioning axis to a power of two (0 and 1 count as 1).
uint64_t rounded_up(uint64_t size) { return size <= 1 ? 1 : std::bit_ceil(size); }

// Clamping to the axis size keeps the later subtraction of the valid tail from the tail size from
// wrapping around.
uint64_t valid_size(const npu_ir_common::TaggedShape& valid, const TaggedAxis& axis) {
  const auto named = std::ranges::find(valid.inner, axis.tag, &TaggedAxis::tag);
  return named == valid.inner.end() ? axis.size : std::min(named->size, axis.size);
}

}  // namespace

base::Result<std::optional<npu_ir_common::PadInfo>, base::Report> ve_pass_mask_plan(
    const npu_ir_common::TaggedShape& valid, const npu_ir_common::Shape& shape) {
  const npu_ir_common::BufferShape buffer = VL_TRY(shape.to_buffer_shape());
  if (buffer.tail_shape.inner.size() != 1) {
    return base::unexpected(base::Report("LowLevelLastMask: exactly one tail axis should exist"));
  }
  const TaggedAxis& tail = buffer.tail_shape.inner.front();
  const uint64_t valid_tail = valid_size(valid, tail);
  // The slices are the positions of the mask's first axis: the first chip or cluster axis when
  // there is one, else the fused partitioning axis.
  const std::vector<TaggedAxis>& partitioning = buffer.partitioning_shape.inner;
  uint64_t slices = 1;
  uint64_t valid_slices = 1;
  if (!buffer.chip_shape.inner.empty()) {
    slices = valid_slices = buffer.chip_shape.inner.front().size;
  } else if (!buffer.cluster_shape.inner.empty()) {
    slices = valid_slices = buffer.cluster_shape.inner.front().size;
  } else if (partitioning.size() == 1) {
    slices = rounded_up(partitioning.front().size);
    valid_slices = valid_size(valid, partitioning.front());
  } else {
    // Several partitioning axes are fused and no whole slice is masked: sizes 3 and 5 give 4 * 8 =
    // 32 slices, all valid.
    for (const TaggedAxis& axis : partitioning) slices *= rounded_up(axis.size);
    valid_slices = slices;
  }
  npu_ir_common::PadInfo pad{npu_ir_common::PadZero{}, {}};
  // With a tail of 32 (20 valid) and one partitioning axis of 6 (5 valid, rounded up to 8), this
  // region is tail 20 to 31 on slices 0 to 4, and the next is the whole tail on slices 5 to 7.
  if (valid_tail < tail.size && valid_slices > 0) {
    pad.pad_axis_infos.push_back({valid_tail, tail.size - valid_tail, {{0, valid_slices}}});
  }
  if (valid_slices < slices) pad.pad_axis_infos.push_back({0, tail.size, {{valid_slices, slices}}});
  if (pad.pad_axis_infos.empty()) return std::optional<npu_ir_common::PadInfo>();
  return std::optional<npu_ir_common::PadInfo>(std::move(pad));
}

}  // namespace npu_executor_common
