// In-place edits of a strided axis list (outermost axis first) with which the tensor-unit code
// rewrites a memory layout step by step: insert an axis, untag axes, squeeze (drop axes of size
// 0 and 1, merge neighbours that walk memory contiguously) and step one axis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/strided_axis.h"

namespace npu_ir_common::velmops {

// Inserts `axis` before the axis at `position`, which must exist (appending is not possible);
// returns the list.
std::vector<StridedAxis>& insert_axis(std::vector<StridedAxis>& axes, std::size_t position, StridedAxis axis);

// Every axis loses its tag, except, with a tag given, the first axis that carries it (which
// must exist). Sizes, strides and order stay.
void untag_axes_except(std::vector<StridedAxis>& axes, const std::optional<AxisTag>& tag);

// The first axis carrying `tag` (when given and present) splits the list and stays as it is;
// the axes after it, then those before it, are rebuilt: axes of size 0 and 1 are dropped and,
// with `merge`, an axis that continues the one kept just outside it is merged into it while the
// merged size stays within `limit` (65535 by default). Merging never crosses the splitting
// axis. Two contiguous axes whose tags have no merged tag stay apart.
void squeeze_axes_around(std::vector<StridedAxis>& axes, bool merge, const std::optional<AxisTag>& tag,
                         std::optional<uint64_t> limit);

// The axes at the `kept` positions (each below the list's size, in any order, repeats
// allowed) split the list and stay as they are; each run between them, from the innermost
// outward, is rebuilt as squeeze_axes_around rebuilds one.
void merge_axes_between(std::vector<StridedAxis>& axes, std::vector<std::size_t> kept, bool merge,
                        std::optional<uint64_t> limit);

// Keeps every `factor`-th position of the selected axis: stride * factor, size rounded up.
// Errors: a selector that names no axis of the list, a factor of 0 or beyond 2^63 - 1; the
// list unchanged.
base::Result<void, base::Report> step_axis(std::vector<StridedAxis>& axes, const AxisSelector& index, uint64_t factor);

}  // namespace npu_ir_common::velmops
