// Building multi-part shapes from classes of axes, and rewrites of whole classes.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/panic.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_list_rules.h"

namespace npu_ir_common {
namespace {

// Folds the axes [first, end) of the list in place.
void fold_range(std::vector<MultiShapeAxis>& axes, std::size_t first, std::size_t end, Packing& packing) {
  if (folds_unchanged(std::span(axes).subspan(first, end - first), &packing)) return;
  if (first == 0 && end == axes.size()) {
    axes = fold_axes(std::move(axes), &packing);
    return;
  }
  const auto begin_it = axes.begin() + static_cast<std::ptrdiff_t>(first);
  const auto end_it = axes.begin() + static_cast<std::ptrdiff_t>(end);
  std::vector<MultiShapeAxis> folded = fold_axes(
      std::vector<MultiShapeAxis>(std::make_move_iterator(begin_it), std::make_move_iterator(end_it)), &packing);
  // The folded axes take the range's places; the rest of the range goes, or the rest of the
  // folded axes (a pack that came apart) follows.
  const auto common = static_cast<std::ptrdiff_t>(std::min(folded.size(), end - first));
  const auto moved_end = std::move(folded.begin(), folded.begin() + common, begin_it);
  if (moved_end != end_it) {
    axes.erase(moved_end, end_it);
  } else {
    axes.insert(end_it, std::make_move_iterator(folded.begin() + common), std::make_move_iterator(folded.end()));
  }
}

void remove_orphan_packings(MultiShape& shape) {
  for (const AxisTag& tag : shape.orphan_packing_tags()) shape.packing.map.take(tag);
}

}  // namespace

MultiShape MultiShape::from_class_axes(std::vector<ClassEntry> entries) {
  MultiShape result;
  for (ClassEntry& entry : entries) result.shape.insert_or_assign(entry.axis_class, std::move(entry.axes));
  for (ClassEntry& entry : result.shape.entries()) fold_range(entry.axes, 0, entry.axes.size(), result.packing);
  remove_orphan_packings(result);
  return result;
}

MultiShape MultiShape::from_class_axes_marked(std::vector<ClassEntry> entries) {
  for (ClassEntry& entry : entries) {
    for (MultiShapeAxis& axis : entry.axes) axis.set_unnamed_aliases_deep(true);
  }
  return from_class_axes(std::move(entries));
}

namespace {

template <typename Axis>
MultiShape one_class_of_axes(std::span<const Axis> axes, AxisClass axis_class, bool unmarked) {
  std::vector<ClassEntry> entries;
  entries.push_back({axis_class, multi_shape_axes_with_origin(axes, AnonymKind::FromTaggedShape, 0)});
  MultiShape result = unmarked ? MultiShape::from_class_axes(std::move(entries))
                               : MultiShape::from_class_axes_marked(std::move(entries));
  result.tail_alignment = 1;
  return result;
}

}  // namespace

MultiShape MultiShape::from_axes(std::span<const TaggedAxis> axes, AxisClass axis_class, bool unmarked) {
  return one_class_of_axes(axes, axis_class, unmarked);
}

MultiShape MultiShape::from_sym_axes(std::span<const DynamicTaggedAxis> axes, AxisClass axis_class, bool unmarked) {
  return one_class_of_axes(axes, axis_class, unmarked);
}

std::pair<MultiShape, MultiShape> partitioning_and_in_slice_shapes(std::span<const TaggedAxis> partitioning,
                                                                   std::span<const TaggedAxis> in_slice) {
  return {MultiShape::from_axes(partitioning, AxisClass::Partitioning, false),
          MultiShape::from_axes(in_slice, AxisClass::InSlice, false)};
}

base::Result<void, base::Report> MultiShape::refold_class(AxisClass axis_class) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  fold_range(*axes, 0, axes->size(), packing);
  remove_orphan_packings(*this);
  return {};
}

base::Result<void, base::Report> MultiShape::drain_axes(AxisClass axis_class, std::size_t first, std::size_t last) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  const std::size_t begin = std::min(first, axes->size());
  const std::size_t end = last >= axes->size() ? axes->size() : last + 1;
  if (begin > end) base::panic(fmt::format("slice index starts at {} but ends at {}", begin, end));
  fold_range(*axes, begin, end, packing);
  remove_orphan_packings(*this);
  return {};
}

base::Result<void, base::Report> MultiShape::drain_axes_around(AxisClass axis_class, std::size_t position) {
  return drain_axes(axis_class, position == 0 ? 0 : position - 1, position + 1);
}

void MultiShape::validate() {
  for (ClassEntry& entry : shape.entries()) {
    for (MultiShapeAxis& axis : entry.axes) axis.clear_aliases();
  }
  for (ClassEntry& entry : shape.entries()) {
    fold_range(entry.axes, 0, entry.axes.size(), packing);
    remove_orphan_packings(*this);
  }
}

base::Result<void, base::Report> MultiShape::merge_class(AxisClass axis_class) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  std::vector<MultiShapeAxis> merged;
  for (MultiShapeAxis& axis : *axes) {
    if (merged.empty()) {
      merged.push_back(std::move(axis));
    } else if (std::optional<MultiShapeAxis> rest = merged.back().merge(std::move(axis))) {
      merged.push_back(std::move(*rest));
    }
  }
  *axes = std::move(merged);
  return {};
}

base::Result<void, base::Report> MultiShape::expand_class(AxisClass axis_class) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  std::vector<MultiShapeAxis> taken = std::exchange(*axes, {});
  std::vector<MultiShapeAxis> expanded;
  for (MultiShapeAxis& axis : taken) {
    std::vector<MultiShapeAxis> parts = VL_TRY(std::move(axis).expand_padding(&packing));
    expanded.insert(expanded.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
  }
  *axes = std::move(expanded);
  return {};
}

}  // namespace npu_ir_common
