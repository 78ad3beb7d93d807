#include "npu-ir-common/axis/axis_grouping.h"

#include "npu-ir-common/axis/label_text.h"

namespace npu_ir_common {

namespace {

AxisTagLabel base_label_of(const AxisTagLabel& label) {
  return AxisTagLabel::owned(std::string(base_label(label.text())));
}

}  // namespace

void hash_into(base::WordHasher& hasher, const std::optional<AxisTagLabel>& label) {
  hasher.write_word(label.has_value() ? 1 : 0);
  if (label) hash_into(hasher, *label);
}

base::Groups<AxisTagLabel, const StridedAxis*> group_axes_by_base_label(std::span<const StridedAxis> axes) {
  base::Groups<AxisTagLabel, const StridedAxis*> groups;
  for (const StridedAxis& axis : axes) {
    if (axis.tag.is_broadcast() || axis.tag.is_dummy()) continue;
    groups[base_label_of(axis.tag.label())].push_back(&axis);
  }
  return groups;
}

base::Groups<std::optional<AxisTagLabel>, TaggedAxis> group_tagged_axes_by_base_label(std::vector<TaggedAxis> axes) {
  return base::group_by_key<std::optional<AxisTagLabel>, TaggedAxis>(std::move(axes), [](const TaggedAxis& axis) {
    const AxisTagLabel* label = axis.tag.find_label();
    return label ? std::optional(base_label_of(*label)) : std::nullopt;
  });
}

base::Groups<AxisTagLabel, TaggedAxis> group_tagged_axes_by_label(std::vector<TaggedAxis> axes) {
  return base::group_by_key<AxisTagLabel, TaggedAxis>(std::move(axes),
                                                      [](const TaggedAxis& axis) { return axis.tag.label(); });
}

}  // namespace npu_ir_common
