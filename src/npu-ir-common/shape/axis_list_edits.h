// Edits of a list of strided axes (outermost first) that the strided layouts share: inserting
// a stride-0 axis, splitting one axis in two, dropping tags, and compacting a range of axes
// (dropping axes of size 0 and 1 and fusing neighbours that walk memory contiguously). None
// of them copies element data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/strided_axis.h"

namespace npu_ir_common {

// The longest axis that compaction makes by fusing: the largest 16-bit step count.
inline constexpr uint64_t kDefaultFusionLimit = 65535;

// Inserts {tag, size, stride 0} before axis min(index, size of the list): an axis that
// repeats the same elements.
void insert_zero_stride_axis(std::vector<StridedAxis>& axes, std::size_t index, uint64_t size, AxisTag tag);

// Splits axis `index` into an outer axis, inserted before it, and itself as the inner axis of
// `inner` positions (StridedAxis::split_inner). False, and nothing changes, for an index past
// the list or a size that `inner` does not divide.
bool split_axis_at(std::vector<StridedAxis>& axes, std::size_t index, uint64_t inner);

// Every tag becomes None except the first one equal to `keep`; a `keep` that no axis carries
// is a broken invariant.
void untag_except(std::vector<StridedAxis>& axes, const std::optional<AxisTag>& keep);

// Rebuilds the axes start..end (outermost first): axes of size 0 and 1 are dropped unless
// `keep_units`; with `fuse`, each axis takes in the axis kept just outside it when that one
// continues it without a gap and the fused size stays within `limit`
// (StridedAxis::merge_outer). A range outside the list is a broken invariant.
void compact_axes(std::vector<StridedAxis>& axes, std::size_t start, std::size_t end, bool fuse, bool keep_units,
                  uint64_t limit);

// Compacts the axes after `kept` and then those before it, leaving the kept axis as it is
// (even of size 1); without a kept axis inside the list, the whole list.
void compact_around(std::vector<StridedAxis>& axes, bool fuse, std::optional<std::size_t> kept, uint64_t limit);

}  // namespace npu_ir_common
