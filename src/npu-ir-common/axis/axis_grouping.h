// Axes grouped by the label of their tag (see group_by_key.h for the order of the groups).
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/group_by_key.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/axis/tagged_axis.h"

namespace npu_ir_common {

void hash_into(base::WordHasher& hasher, const std::optional<AxisTagLabel>& label);

// By base label; Broadcast and Dummy axes are skipped, a None tag is a broken invariant.
base::Groups<AxisTagLabel, const StridedAxis*> group_axes_by_base_label(std::span<const StridedAxis> axes);
// By base label; unlabelled axes under the absent key.
base::Groups<std::optional<AxisTagLabel>, TaggedAxis> group_tagged_axes_by_base_label(std::vector<TaggedAxis> axes);
// By the whole label text (a shared label stays shared); unlabelled tags are a broken invariant.
base::Groups<AxisTagLabel, TaggedAxis> group_tagged_axes_by_label(std::vector<TaggedAxis> axes);

}  // namespace npu_ir_common
