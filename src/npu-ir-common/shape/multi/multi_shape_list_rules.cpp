#include "npu-ir-common/shape/multi/multi_shape_list_rules.h"

#include <algorithm>

#include <fmt/format.h>

namespace npu_ir_common {

namespace {

template <class Axis>
std::vector<MultiShapeAxis> converted_axes(std::span<const Axis> axes, AnonymKind origin, uint64_t first) {
  std::vector<MultiShapeAxis> converted;
  converted.reserve(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if constexpr (std::is_same_v<Axis, TaggedAxis>) {
      converted.push_back(MultiShapeAxis::from_axis(origin, first + i, axes[i]));
    } else {
      converted.push_back(MultiShapeAxis::from_sym_axis(origin, first + i, axes[i]));
    }
  }
  return converted;
}

void append_leaves(const MultiShapeAxis& axis, std::vector<TaggedAxis>& leaves) {
  if (const SubShape* sub = axis.if_sub_shape()) {
    for (const MultiShapeAxis& inner : sub->axes) append_leaves(inner, leaves);
  } else {
    leaves.push_back(axis.to_tagged_axis());
  }
}

}  // namespace

std::vector<TaggedAxis> expand_packed_axes(std::span<const MultiShapeAxis> axes) {
  std::vector<TaggedAxis> tagged;
  for (const MultiShapeAxis& axis : axes) {
    const std::size_t before = tagged.size();
    append_leaves(axis, tagged);
    if (tagged.size() == before) tagged.push_back(axis.to_tagged_axis());
  }
  return tagged;
}

std::vector<MultiShapeAxis> multi_shape_axes_with_origin(std::span<const TaggedAxis> axes, AnonymKind origin,
                                                         uint64_t first) {
  return converted_axes(axes, origin, first);
}

std::vector<MultiShapeAxis> multi_shape_axes_with_origin(std::span<const DynamicTaggedAxis> axes, AnonymKind origin,
                                                         uint64_t first) {
  return converted_axes(axes, origin, first);
}

std::vector<AxisClass> axis_classes_of_entries(std::span<const ClassEntry> entries) {
  std::vector<AxisClass> classes;
  classes.reserve(entries.size());
  for (const ClassEntry& entry : entries) classes.push_back(entry.axis_class);
  return classes;
}

std::vector<std::pair<AxisClass, std::vector<MultiShapeAxis>>> class_entry_pairs(
    std::pair<AxisClass, std::vector<MultiShapeAxis>> first, std::span<const ClassEntry> entries) {
  std::vector<std::pair<AxisClass, std::vector<MultiShapeAxis>>> pairs;
  pairs.reserve(entries.size() + 1);
  pairs.push_back(std::move(first));
  for (const ClassEntry& entry : entries) pairs.emplace_back(entry.axis_class, entry.axes);
  return pairs;
}

std::vector<std::pair<AxisClass, const ClassEntry*>> entries_of_classes(std::span<const ClassEntry> entries,
                                                                        std::span<const AxisClass> classes) {
  std::vector<std::pair<AxisClass, const ClassEntry*>> selected;
  for (const ClassEntry& entry : entries) {
    if (std::find(classes.begin(), classes.end(), entry.axis_class) != classes.end()) {
      selected.emplace_back(entry.axis_class, &entry);
    }
  }
  return selected;
}

std::vector<std::pair<const MultiShapeAxis*, uint64_t>> zip_axes_with_values(std::span<const MultiShapeAxis> axes,
                                                                             std::span<const uint64_t> values) {
  if (axes.size() != values.size()) {
    base::panic(fmt::format("{} axes cannot pair with {} values", axes.size(), values.size()));
  }
  std::vector<std::pair<const MultiShapeAxis*, uint64_t>> pairs;
  pairs.reserve(axes.size());
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const SubShape* sub = axes[i].if_sub_shape();
    pairs.emplace_back(sub != nullptr && !sub->axes.empty() ? &sub->axes.back() : &axes[i], values[i]);
  }
  return pairs;
}

}  // namespace npu_ir_common
