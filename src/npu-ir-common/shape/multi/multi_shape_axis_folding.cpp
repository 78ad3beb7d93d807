// Folding of multi-shape axes back to a canonical form: packs without padding dissolve, trivial
// axes go, and neighbours that are parts of one labelled axis merge, the aliases carried over.
#include <algorithm>
#include <iterator>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

namespace {

bool all_on_side(const AliasList& aliases, AliasSide side) {
  return std::all_of(aliases.begin(), aliases.end(), [&](const AxisAlias& alias) { return alias.side() == side; });
}

// Volume 1 and offset 0, aliases allowed.
bool has_unit_size(const MultiShapeAxis& axis) {
  const bool unit = std::holds_alternative<SymbolicAxis>(axis) ? axis.volume_expr().is_const(1) : axis.volume() == 1;
  return unit && axis.offset() == 0;
}

void take_aliases(MultiShapeAxis& target, MultiShapeAxis& source) {
  AliasList& aliases = source.aliases();
  std::move(aliases.begin(), aliases.end(), std::back_inserter(target.aliases()));
  aliases.clear();
  target.sort_aliases();
}

// The measures of one axis made of the outer part o {label, stride k * volume(i)} and the plain
// axis i {label, stride k}; none when the two are not such parts.
struct MergedParts {
  uint64_t stride;
  uint64_t offset;
  uint64_t size;
};
std::optional<MergedParts> merged_parts(const PlainAxis& outer, const MultiShapeAxis& inner_axis) {
  const auto* inner = std::get_if<PlainAxis>(&inner_axis);
  if (inner == nullptr || inner->axis.offset != 0 || outer.kind != inner->kind) return std::nullopt;
  const AxisTagLabel* outer_label = outer.axis.tag.find_label();
  const AxisTagLabel* inner_label = inner->axis.tag.find_label();
  if (outer_label == nullptr || inner_label == nullptr || *outer_label != *inner_label) return std::nullopt;
  const uint64_t inner_volume = inner_axis.volume();
  const uint64_t inner_stride = inner_axis.label_stride();
  const std::optional<uint64_t> expected = base::checked_mul(inner_stride, inner_volume);
  const std::optional<uint64_t> offset = base::checked_mul(outer.axis.offset, inner_volume);
  const std::optional<uint64_t> size = base::checked_mul(outer.axis.size, inner_volume);
  if (!expected || !offset || !size || outer.axis.tag.integer_stride().value_or(1) != *expected) return std::nullopt;
  return MergedParts{inner_stride, *offset, *size};
}

// The two parts become one axis; false (nothing changed) when they are not such parts.
bool merge_parts(PlainAxis& outer, const MultiShapeAxis& inner_axis) {
  const std::optional<MergedParts> merged = merged_parts(outer, inner_axis);
  if (!merged) return false;
  if (auto* t = std::get_if<LabelStrideTag>(&outer.axis.tag)) {
    t->stride = merged->stride;
  } else if (auto* sparse = std::get_if<SparseLabelStrideTag>(&outer.axis.tag)) {
    sparse->inner->stride = merged->stride;
  } else {
    base::panic_unwrap_none();
  }
  outer.axis.offset = merged->offset;
  outer.axis.size = merged->size;
  return true;
}

// The windows of an UnSlide folded one step: the first window whose extent every other window
// stride steps over whole is taken into a pack with the UnSlide. False when none is.
bool fold_window(MultiShapeAxis& axis, Packing* packing) {
  auto& windows = *std::get<UnSlideAxis>(axis).windows;
  if (windows.axes.size() != windows.window_strides.size())
    base::panic("the windows and their strides differ in number");
  const std::size_t count = windows.axes.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::optional<uint64_t> extent = base::checked_mul(windows.axes[k].volume(), windows.window_strides[k]);
    if (!extent) continue;
    const bool steps_whole = std::all_of(windows.axes.begin(), windows.axes.end(), [&](const MultiShapeAxis& a) {
      const uint64_t stride = windows.window_strides[static_cast<std::size_t>(&a - windows.axes.data())];
      return (*extent == 0 ? stride == 0 : stride % *extent == 0) || a == windows.axes[k];
    });
    if (!steps_whole) continue;
    MultiShapeAxis inner;
    SubShape* sub = windows.axes[k].if_sub_shape();
    // A window that keeps its outer axes keeps its stride too; the others step in units of the
    // axis factored out.
    std::optional<std::size_t> kept_window;
    if (sub != nullptr && !sub->axes.empty()) {
      inner = std::move(sub->axes.back());
      sub->axes.pop_back();
      kept_window = k;
    } else {
      inner = std::move(windows.axes[k]);
      windows.axes.erase(windows.axes.begin() + static_cast<std::ptrdiff_t>(k));
      windows.window_strides.erase(windows.window_strides.begin() + static_cast<std::ptrdiff_t>(k));
    }
    const uint64_t inner_volume = inner.volume();
    // An inner axis without positions cannot be factored out; the windows stay as they are.
    if (inner_volume == 0) return false;
    for (std::size_t j = 0; j < windows.window_strides.size(); ++j) {
      if (j != kept_window) windows.window_strides[j] /= inner_volume;
    }
    // Without windows left the UnSlide spans one position: a unit axis keeps its aliases.
    if (windows.axes.empty()) {
      AliasList aliases = std::move(axis.aliases());
      axis = MultiShapeAxis::compose(1);
      axis.aliases() = std::move(aliases);
    }
    axis.normalize(packing);
    const uint64_t volume = base::strict_mul(axis.volume(), inner_volume);
    std::vector<MultiShapeAxis> parts{std::move(axis), std::move(inner)};
    axis = MultiShapeAxis::slice_and_stride(std::move(parts), packing, 1, 0, volume);
    return true;
  }
  return false;
}

}  // namespace

std::optional<MultiShapeAxis> MultiShapeAxis::merge(MultiShapeAxis inner) {
  if (has_unit_size(inner) && all_on_side(inner.aliases(), AliasSide::Inner)) {
    take_aliases(*this, inner);
    return std::nullopt;
  }
  if (has_unit_size(*this) && all_on_side(aliases(), AliasSide::Outer)) {
    take_aliases(inner, *this);
    *this = std::move(inner);
    return std::nullopt;
  }
  if (!all_on_side(aliases(), AliasSide::Outer) || !all_on_side(inner.aliases(), AliasSide::Inner)) return inner;
  if (auto* plain = std::get_if<PlainAxis>(this)) {
    if (!merge_parts(*plain, inner)) return inner;
    take_aliases(*this, inner);
    return std::nullopt;
  }
  if (SubShape* sub = if_sub_shape(); sub != nullptr && aliases().empty()) return sub->absorb(std::move(inner));
  return inner;
}

std::optional<MultiShapeAxis> SubShape::absorb(MultiShapeAxis inner) {
  const uint64_t inner_volume = inner.volume();
  if (all_packed(axes)) {
    const uint64_t leading = base::strict_mul(leading_padding(), inner_volume);
    const uint64_t trailing = base::strict_mul(trailing_padding(), inner_volume);
    axes.clear();
    axes.push_back(std::move(inner));
    lpad = leading;
    rpad = trailing;
    return std::nullopt;
  }
  if (!std::holds_alternative<PlainAxis>(inner) || !inner.aliases().empty() || axes.size() != 1) return inner;
  std::optional<MultiShapeAxis> rest = axes.front().merge(std::move(inner));
  if (!rest) {
    lpad = base::strict_mul(lpad, inner_volume);
    rpad = base::strict_mul(rpad, inner_volume);
  }
  return rest;
}

namespace {

// The parts of the axis appended to `out`: the axis itself when it stays whole, else the axes of
// its sub-shape (innermost factored out first when the pack is padded).
void unpack_into(MultiShapeAxis&& axis, std::vector<MultiShapeAxis>& out) {
  const AliasList& aliases = axis.aliases();
  const bool unnamed_only =
      std::all_of(aliases.begin(), aliases.end(), [](const AxisAlias& a) { return a.is_marker(); });
  SubShape* sub = axis.if_sub_shape();
  if (sub == nullptr || !unnamed_only) {
    out.push_back(std::move(axis));
    return;
  }
  if (aliases.empty() && !sub->axes.empty()) {
    const uint64_t inner_volume = sub->axes.back().volume();
    if (inner_volume == 0 || sub->rpad % inner_volume != 0) {
      out.push_back(std::move(axis));
      return;
    }
    if (axis.size() != axis.volume()) {
      if (sub->lpad % inner_volume != 0) {
        out.push_back(std::move(axis));
        return;
      }
      MultiShapeAxis innermost = std::move(sub->axes.back());
      sub->axes.pop_back();
      sub->lpad /= inner_volume;
      sub->rpad /= inner_volume;
      unpack_into(std::move(axis), out);
      out.push_back(std::move(innermost));
      return;
    }
  } else if (axis.size() != axis.volume()) {
    out.push_back(std::move(axis));
    return;
  }
  const bool outer_marker = std::any_of(
      aliases.begin(), aliases.end(), [](const AxisAlias& a) { return a.is_marker() && a.side() == AliasSide::Outer; });
  const bool inner_marker = axis.has_unnamed_inner();
  const std::size_t first = out.size();
  std::move(sub->axes.begin(), sub->axes.end(), std::back_inserter(out));
  if (outer_marker) {
    for (std::size_t k = first; k < out.size(); ++k) set_marker(out[k].aliases(), AliasSide::Outer, true);
  }
  if (inner_marker && out.size() > first) set_marker(out.back().aliases(), AliasSide::Inner, true);
}

}  // namespace

std::vector<MultiShapeAxis> MultiShapeAxis::unpack() && {
  std::vector<MultiShapeAxis> result;
  unpack_into(std::move(*this), result);
  return result;
}

void MultiShapeAxis::normalize(Packing* packing) {
  if (auto* plain = std::get_if<PlainAxis>(this);
      plain != nullptr && plain->kind.if_pack_alias() != nullptr && packing != nullptr && reaches_group_end(*packing)) {
    // A group entry that is absent leaves the axis as it is.
    if (std::optional<MultiShapeAxis> group = packing->map.take(*packed_group_tag())) {
      std::move(aliases().begin(), aliases().end(), std::back_inserter(group->aliases()));
      *this = std::move(*group);
    }
  } else if (SubShape* sub = if_sub_shape()) {
    sub->fold(packing);
  } else if (auto* unslide = std::get_if<UnSlideAxis>(this)) {
    for (MultiShapeAxis& window : unslide->windows->axes) window.normalize(packing);
    if (all_on_side(aliases(), AliasSide::Outer)) fold_window(*this, packing);
  }
  flatten();
}

void SubShape::fold(Packing* packing) {
  // Normalising an axis touches the axis and the packing table only, and unpacking neither, so
  // each axis is normalised and unpacked in one step.
  std::vector<MultiShapeAxis> unpacked;
  unpacked.reserve(axes.size());
  for (MultiShapeAxis& axis : axes) {
    axis.normalize(packing);
    unpack_into(std::move(axis), unpacked);
  }
  // Merged in place: the kept axes [0, kept) never overtake the one read.
  std::size_t kept = unpacked.empty() ? 0 : 1;
  for (std::size_t k = 1; k < unpacked.size(); ++k) {
    if (!unpacked[k].is_trivial()) {
      if (std::optional<MultiShapeAxis> rest = unpacked[kept - 1].merge(std::move(unpacked[k])))
        unpacked[kept++] = std::move(*rest);
    }
    unpacked[kept - 1].normalize(packing);
  }
  unpacked.erase(unpacked.begin() + static_cast<std::ptrdiff_t>(kept), unpacked.end());
  if (!unpacked.empty() && unpacked.front().is_trivial()) unpacked.erase(unpacked.begin());
  axes = std::move(unpacked);
}

namespace {

bool has_named(const AliasList& aliases) {
  return !std::all_of(aliases.begin(), aliases.end(), [](const AxisAlias& a) { return a.is_marker(); });
}

// normalize leaves the axis as it is, and unpacking gives it back whole: a plain axis that
// stands for no whole filed group, or a pack with a named alias whose axes fold unchanged and
// that does not flatten. False for every other axis, which may change.
bool stays_whole(const MultiShapeAxis& axis, const Packing* packing) {
  if (const auto* plain = std::get_if<PlainAxis>(&axis)) {
    return plain->kind.if_pack_alias() == nullptr || packing == nullptr || !axis.reaches_group_end(*packing);
  }
  const SubShape* sub = axis.if_sub_shape();
  if (sub == nullptr || !has_named(axis.aliases())) return false;
  if (sub->axes.size() == 1 && sub->axes.front().aliases().empty()) return false;
  return folds_unchanged(sub->axes, packing);
}

// merge gives the inner axis back and changes neither, for two axes that stay whole.
bool stay_apart(const MultiShapeAxis& outer, const MultiShapeAxis& inner) {
  const bool outer_side = all_on_side(outer.aliases(), AliasSide::Outer);
  const bool inner_side = all_on_side(inner.aliases(), AliasSide::Inner);
  if (has_unit_size(inner) && inner_side) return false;
  if (has_unit_size(outer) && outer_side) return false;
  if (!outer_side || !inner_side) return true;
  if (const auto* plain = std::get_if<PlainAxis>(&outer)) return !merged_parts(*plain, inner);
  // A pack that stays whole has aliases, so it absorbs nothing.
  return true;
}

}  // namespace

bool folds_unchanged(std::span<const MultiShapeAxis> axes, const Packing* packing) {
  for (std::size_t k = 0; k < axes.size(); ++k) {
    if (axes[k].is_trivial() || !stays_whole(axes[k], packing)) return false;
    if (k > 0 && !stay_apart(axes[k - 1], axes[k])) return false;
  }
  return true;
}

std::vector<MultiShapeAxis> fold_axes(std::vector<MultiShapeAxis> axes, Packing* packing) {
  SubShape sub{0, std::move(axes), 0};
  sub.fold(packing);
  return std::move(sub.axes);
}

}  // namespace npu_ir_common
