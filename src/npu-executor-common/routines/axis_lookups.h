// Finding axes by tag or by label text: in the five parts of a buffer shape (positions counted
// chip part first), and in the axis list of a strided shape. A selector's position in an axis
// list is AxisSelector::position_in (npu-ir-common/axis/axis_selector.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_executor_common {

// The text of a tag's label; "B" for a broadcast axis, "D" for a dummy one, "" for none.
std::string_view tag_label_text(const npu_ir_common::AxisTag& tag);

// The first axis whose tag equals `tag`, and the first whose label text is `text` byte for byte.
std::optional<uint64_t> position_of_tag(const npu_ir_common::AxisTag& tag, const npu_ir_common::BufferShape& layout);
std::optional<uint64_t> position_of_label(std::string_view text, const npu_ir_common::BufferShape& layout);

// The bounds of the pieces of an axis list split at a tag: `leading` when given, the position of
// the first axis tagged `tag` when there is one, `trailing` when given.
std::vector<uint64_t> tag_boundaries(std::optional<uint64_t> leading, const npu_ir_common::AxisTag* tag,
                                     std::span<const npu_ir_common::StridedAxis> axes,
                                     std::optional<uint64_t> trailing);

// The same bounds with the middle one named by a selector, resolved by
// AxisSelector::position_in: a tag by the first axis carrying it, a position-like selector by
// the bound it stands for (an index below the axis count, the last axis, the place after it).
std::vector<uint64_t> tag_boundaries_by_bound(std::optional<uint64_t> leading,
                                              const npu_ir_common::AxisSelector* selector,
                                              std::span<const npu_ir_common::StridedAxis> axes,
                                              std::optional<uint64_t> trailing);

// Adds the position of the first axis tagged `tag` (none: nothing added). A tag no axis carries
// stops (an absent value).
void insert_tag_position(const npu_ir_common::AxisTag* tag, std::span<const npu_ir_common::StridedAxis> axes,
                         std::set<uint64_t>& positions);

// The position of each tag in the map, in order; a tag not in it stops ("no entry found for key").
std::vector<uint64_t> tag_positions(std::span<const npu_ir_common::AxisTag> tags,
                                    const std::map<npu_ir_common::AxisTag, uint64_t>& positions);

}  // namespace npu_executor_common
