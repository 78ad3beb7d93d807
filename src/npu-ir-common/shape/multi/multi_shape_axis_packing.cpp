// What a single multi-shape axis says about the groups filed in its shape's packing table: the
// group a PackAlias axis is a part of, whether it reaches the group's end, and the tags it
// stands for once the groups are resolved.
#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

namespace {

using PackedTags = std::pair<std::vector<AxisTag>, uint64_t>;

// The PackAlias axis under `axis` (through packs of one axis) and its packed stride.
std::optional<std::pair<const OffsetAxis*, uint64_t>> pack_alias_under(const MultiShapeAxis& axis) {
  const auto base = axis.base_axis();
  if (!base) return std::nullopt;
  const PackAliasKind* alias = base->first->if_pack_alias();
  if (alias == nullptr) return std::nullopt;
  return std::pair{base->second, alias->packed_stride};
}

AxisTag own_tag(const MultiShapeAxis& axis) {
  if (const auto* symbolic = std::get_if<SymbolicAxis>(&axis)) return symbolic->axis.tag;
  return axis.to_axis().tag;
}

base::Result<PackedTags, base::Report> packed_tags_within(const MultiShapeAxis& axis, const Packing& packing,
                                                          std::size_t hops_left) {
  if (const SubShape* sub = axis.if_sub_shape()) {
    PackedTags result{{}, sub->volume() - sub->leading_padding() - sub->trailing_padding()};
    for (const MultiShapeAxis& inner : sub->axes) {
      auto tags = packed_tags_within(inner, packing, hops_left);
      if (!tags) return tags;
      result.first.insert(result.first.end(), tags->first.begin(), tags->first.end());
    }
    return result;
  }
  const std::optional<AxisTag> group = axis.packed_group_tag();
  const AxisTag* key = group ? packing.find_by_label_stride(*group) : nullptr;
  if (key == nullptr) return PackedTags{{own_tag(axis)}, axis.size()};
  if (hops_left == 0) {
    return base::unexpected(base::Report(fmt::format("the packed groups of {} refer to each other in a cycle", axis)));
  }
  const MultiShapeAxis* filed = packing.map.find(*key);
  if (filed == nullptr) base::panic("no entry found for key");
  return packed_tags_within(*filed, packing, hops_left - 1);
}

}  // namespace

std::optional<AxisTag> MultiShapeAxis::packed_group_tag() const {
  const auto alias = pack_alias_under(*this);
  if (!alias) return std::nullopt;
  return AxisTag::label_stride(alias->first->tag.label(), alias->second);
}

bool MultiShapeAxis::reaches_group_end(const Packing& packing) const {
  const auto alias = pack_alias_under(*this);
  if (!alias) return false;
  if (to_axis().tag.integer_stride().value_or(1) != alias->second) return false;
  const MultiShapeAxis* group = packing.map.find(AxisTag::label_stride(alias->first->tag.label(), alias->second));
  if (group == nullptr) return false;
  return base::saturating_add(volume(), offset()) >= base::saturating_add(group->leading_padding(), group->size());
}

base::Result<std::pair<std::vector<AxisTag>, uint64_t>, base::Report> MultiShapeAxis::packed_tags(
    const Packing& packing) const {
  // Each hop resolves one filed group; more hops than groups means a cycle.
  return packed_tags_within(*this, packing, packing.map.size());
}

void MultiShapeAxis::mark_packed_aliases(const Packing& packing) {
  const auto mark = [&](MultiShapeAxisKind& kind, const AxisTag& tag) {
    if (!tag.is_labelled()) return;
    if (const AxisTag* key = packing.find_by_label_stride(tag)) kind = PackAliasKind{key->integer_stride().value_or(1)};
  };
  if (auto* plain = std::get_if<PlainAxis>(this)) return mark(plain->kind, plain->axis.tag);
  if (auto* symbolic = std::get_if<SymbolicAxis>(this)) return mark(symbolic->kind, symbolic->axis.tag);
  std::vector<MultiShapeAxis>& inner = is_pack() ? if_sub_shape()->axes : std::get<UnSlideAxis>(*this).windows->axes;
  for (MultiShapeAxis& axis : inner) axis.mark_packed_aliases(packing);
}

}  // namespace npu_ir_common
