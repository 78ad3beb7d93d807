// The canonical form of the classes of a multi-part shape, and replacing a class.
#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {
namespace {

// The pack alias takes the label of `target`; its label stride k and packed stride p become
// q * (k / p) and q, q the target's stride.
base::Result<void, base::Report> relabel(PlainAxis& axis, PackAliasKind& kind, const AxisTag& target) {
  // A target without an integer stride counts as stride 1, so the alias then gets packed stride 1
  // and label stride k / p. All three error exits below come before the first write, so a failed
  // call leaves the axis and its kind as they were.
  const uint64_t q = target.integer_stride().value_or(1);
  const std::optional<uint64_t> k = axis.axis.tag.integer_stride();
  if (!k) {
    return base::unexpected(base::Report(fmt::format("the pack alias {} has no label stride", MultiShapeAxis(axis))));
  }
  if (kind.packed_stride == 0) {
    return base::unexpected(base::Report(fmt::format("the pack alias {} has packed stride 0", MultiShapeAxis(axis))));
  }
  // The ratio k / p is the alias's step counted in strides of the pack, and it has to survive the
  // renaming. With k = 12, p = 4 and q = 2 the ratio is 3, so the new label stride is 6 and the
  // new packed stride 2. Doing it again with the same target gives 2 * (6 / 2) = 6, so a second
  // call changes nothing.
  const std::optional<uint64_t> stride = base::checked_mul(q, *k / kind.packed_stride);
  if (!stride) {
    return base::unexpected(
        base::Report(fmt::format("the label stride of {} relabelled exceeds 64 bits", MultiShapeAxis(axis))));
  }
  AxisTagLabel label = target.label();
  if (auto* plain = std::get_if<LabelStrideTag>(&axis.axis.tag)) {
    *plain = LabelStrideTag{std::move(label), *stride};
  } else {
    // A sparse tag keeps its label and stride behind `inner`, so those two are set in place and
    // its other data stays.
    SparseLabelStride& sparse = *std::get<SparseLabelStrideTag>(axis.axis.tag).inner;
    sparse.label = std::move(label);
    sparse.stride = *stride;
  }
  kind.packed_stride = q;
  return {};
}

// The plain pack alias the axis is, with its kind; none for other axes.
std::optional<std::pair<PlainAxis*, PackAliasKind*>> plain_pack_alias(MultiShapeAxis& axis) {
  // Both returned pointers lead into `axis` itself. They hold only while the axis stays where it
  // is and keeps its variant alternative.
  auto* plain = std::get_if<PlainAxis>(&axis);
  if (plain == nullptr) return std::nullopt;
  auto* kind = std::get_if<PackAliasKind>(&plain->kind);
  if (kind == nullptr) return std::nullopt;
  return std::pair{plain, kind};
}

}  // namespace

// Gives none, with the map untouched, unless `tag` is filed as a sub-shape of exactly one axis.
// Otherwise the entry is taken out, normalized against this packing and registered again. The tag
// returned is the one to use from then on and can differ from the one passed in, so aliases of the
// old tag need relabelling.
base::Result<std::optional<AxisTag>, base::Report> Packing::refresh_single_pack(const AxisTag& tag) {
  const MultiShapeAxis* filed = map.find(tag);
  const SubShape* sub = filed != nullptr ? filed->if_sub_shape() : nullptr;
  if (sub == nullptr || sub->axes.size() != 1) return std::optional<AxisTag>();
  // The lookup above found the tag, so take has a value here. `filed` and `sub` point at the entry
  // being removed and must not be used after this.
  MultiShapeAxis axis = std::move(*map.take(tag));
  axis.normalize(this);
  return std::optional<AxisTag>(VL_TRY(MultiShape::register_packing(*this, std::move(axis))));
}

// Works in two passes, then refolds: the first refreshes the packs that the class's aliases refer
// to and relabels the alias that led to each, the second brings the remaining aliases of a renamed
// pack along. An error returns at once and leaves the axes already handled changed.
base::Result<void, base::Report> MultiShape::normalize_class(AxisClass axis_class) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  std::map<AxisTag, AxisTag> renamed;
  for (MultiShapeAxis& axis : *axes) {
    axis.set_unnamed_aliases_deep(false);
    if (axis.is_trivial()) continue;
    const auto alias = plain_pack_alias(axis);
    if (!alias) continue;
    const std::optional<AxisTag> group = axis.packed_group_tag();
    if (!group) continue;
    std::optional<MultiShapeAxis> filed = packing.map.take(*group);
    if (!filed) continue;
    filed->set_unnamed_aliases_deep(false);
    // The entry has to be back under its old tag before the next call, because refresh_single_pack
    // looks it up by that tag.
    packing.map.insert_or_assign(*group, std::move(*filed));
    const std::optional<AxisTag> refreshed = VL_TRY(packing.refresh_single_pack(*group));
    if (!refreshed) continue;
    renamed.insert_or_assign(*group, *refreshed);
    VL_TRY(relabel(*alias->first, *alias->second, *refreshed));
  }
  // Two aliases can share one pack. Once the first has moved it to a new tag, the second finds
  // nothing under the old one and is skipped above, so it is relabelled here from the recorded
  // renaming.
  if (!renamed.empty()) {
    for (MultiShapeAxis& axis : *axes) {
      const auto alias = plain_pack_alias(axis);
      const std::optional<AxisTag> group = alias ? axis.packed_group_tag() : std::nullopt;
      if (!group) continue;
      if (auto found = renamed.find(*group); found != renamed.end()) {
        VL_TRY(relabel(*alias->first, *alias->second, found->second));
      }
    }
  }
  return refold_class(axis_class);
}

base::Result<void, base::Report> MultiShape::normalize() {
  for (const AxisClass axis_class : classes()) VL_TRY(normalize_class(axis_class));
  return {};
}

// The aliases are marked against a packing made of `map` alone, so entries this shape had filed
// before play no part in the marking. Filing then overwrites an entry with the same tag.
void MultiShape::update_axes_from_map(const MultiShapeAxisMap& map) {
  const Packing covered{map};
  for (ClassEntry& entry : shape.entries()) {
    for (MultiShapeAxis& axis : entry.axes) axis.mark_packed_aliases(covered);
  }
  for (const auto& [tag, axis] : map) packing.map.insert_or_assign(tag, axis);
}

base::Result<void, base::Report> MultiShape::set_class_axes(std::size_t position, AxisClass axis_class,
                                                            std::vector<MultiShapeAxis> axes,
                                                            const MultiShapeAxisMap* source) {
  // The tags are collected first because the axes are moved into the shape further down.
  std::vector<AxisTag> referred;
  for (const MultiShapeAxis& axis : axes) {
    if (std::optional<AxisTag> group = axis.packed_group_tag()) referred.push_back(std::move(*group));
  }
  const std::size_t count = shape.size();
  const bool is_new = shape.find(axis_class) == nullptr;
  // The position matters only for a class the shape lacks. An existing class keeps its place and
  // just gets new axes.
  if (is_new && position > count) {
    base::panic(fmt::format("insertion index (is {}) should be <= len (is {})", position, count));
  }
  shape.insert_or_assign(axis_class, std::move(axes));
  if (is_new) {
    const std::span<ClassEntry> entries = shape.entries();
    // The rotation takes the last entry, where the new class has been added, to `position` and
    // shifts the ones between by one. With entries A B C, a new D and position 1, A B C D becomes
    // A D B C. Position equal to the old length moves nothing.
    std::rotate(entries.begin() + static_cast<std::ptrdiff_t>(position), entries.end() - 1, entries.end());
  }
  if (source == nullptr) return {};
  for (const auto& [tag, axis] : *source) {
    // Just the packings named by the new axes' own group tags are registered, not the whole source
    // map.
    if (std::find(referred.begin(), referred.end(), tag) != referred.end()) VL_TRY(register_packing(packing, axis));
  }
  return {};
}

base::Result<void, base::Report> MultiShape::copy_class_from(std::size_t position, AxisClass axis_class,
                                                             const MultiShape& source) {
  const std::span<const MultiShapeAxis> axes = source.axes_of_class(axis_class);
  return set_class_axes(position, axis_class, std::vector<MultiShapeAxis>(axes.begin(), axes.end()),
                        &source.packing.map);
}

}  // namespace npu_ir_common
