/*
 * Rewrites a strided axis list in place. squeeze_axes_around turns its tag into at most one kept
 * position and hands over to merge_axes_between, which cuts the list at the kept positions and
 * passes each run between them to compact_axes. Positions outside the list panic, while step_axis
 * returns an error for bad input before it touches the list.
 */
#include "npu-ir-common/shape/velmops.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-ir-common/shape/axis_list_edits.h"

namespace npu_ir_common::velmops {

std::vector<StridedAxis>& insert_axis(std::vector<StridedAxis>& axes, std::size_t position, StridedAxis axis) {
  if (position >= axes.size()) {
    base::panic(fmt::format("cannot insert an axis before position {} of {} axes", position, axes.size()));
  }
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(position), std::move(axis));
  return axes;
}

void untag_axes_except(std::vector<StridedAxis>& axes, const std::optional<AxisTag>& tag) { untag_except(axes, tag); }

void squeeze_axes_around(std::vector<StridedAxis>& axes, bool merge, const std::optional<AxisTag>& tag,
                         std::optional<uint64_t> limit) {
  std::vector<std::size_t> splitting;
  if (tag) {
    const auto found =
        std::find_if(axes.begin(), axes.end(), [&](const StridedAxis& axis) { return axis.tag == *tag; });
    // An absent tag leaves `splitting` empty, so the whole list is then rebuilt as one run.
    if (found != axes.end()) splitting.push_back(static_cast<std::size_t>(found - axes.begin()));
  }
  merge_axes_between(axes, std::move(splitting), merge, limit);
}

void merge_axes_between(std::vector<StridedAxis>& axes, std::vector<std::size_t> kept, bool merge,
                        std::optional<uint64_t> limit) {
  // Once sorted, the last entry is the largest, so one range check covers them all. A repeated
  // position would give a run that begins after its end, hence the removal of repeats.
  std::ranges::sort(kept);
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  if (!kept.empty() && kept.back() >= axes.size()) {
    base::panic(fmt::format("kept axis {} is past the {} axes", kept.back(), axes.size()));
  }
  const uint64_t fusion_limit = limit.value_or(kDefaultFusionLimit);
  // Runs rebuilt from the innermost one, so that the kept positions before a run stay valid.
  std::size_t end = axes.size();
  // With 5 axes and kept positions 1 and 3 the runs are [4, 5), [2, 3) and, after the loop, [0,
  // 1). A kept last axis gives an empty run.
  for (auto position = kept.rbegin(); position != kept.rend(); ++position) {
    compact_axes(axes, *position + 1, end, merge, false, fusion_limit);
    end = *position;
  }
  compact_axes(axes, 0, end, merge, false, fusion_limit);
}

base::Result<void, base::Report> step_axis(std::vector<StridedAxis>& axes, const AxisSelector& index, uint64_t factor) {
  if (factor == 0 || factor > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return base::unexpected(base::Report(fmt::format("cannot step an axis by {}", factor)));
  }
  // AfterLastSelector is ruled out before position_in is asked, so it ends in the error below and
  // not in an index into the list.
  const std::optional<std::size_t> position = std::holds_alternative<AfterLastSelector>(index)
                                                  ? std::nullopt
                                                  : index.position_in(std::span<const StridedAxis>(axes));
  if (!position) {
    return base::unexpected(base::Report(fmt::format("{:?} names no axis of [{}]", index, fmt::join(axes, ", "))));
  }
  axes[*position].step_by(factor);
  return {};
}

}  // namespace npu_ir_common::velmops
