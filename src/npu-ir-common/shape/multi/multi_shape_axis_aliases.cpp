// The aliases of one multi-shape axis: named aliases are added sorted and once; the markers
// (unnamed aliases) are flags, appended without sorting. Operations said to reach inside visit
// the axes packed in a Pack, at any depth, and never the window axes of an UnSlide.
#include <algorithm>

#include "npu-ir-common/shape/multi/multi_shape_axis.h"

namespace npu_ir_common {

namespace {

// Edits and reads the aliases of an axis, either in place or on an expiring axis that is returned
// by move, so the with_ calls chain. Labelled edits append or copy entries first and sort
// afterwards. The edits that reach inside change the axis's own list and then recurse through
// for_each_packed, which hands over only the direct members of a sub-shape, so the depth comes
// from the callback calling its own method again.
template <class F>
void for_each_packed(MultiShapeAxis& axis, const F& f) {
  if (SubShape* sub = axis.if_sub_shape()) {
    for (MultiShapeAxis& inner : sub->axes) f(inner);
  }
}

}  // namespace

void MultiShapeAxis::sort_aliases() { npu_ir_common::sort_aliases(aliases()); }

MultiShapeAxis MultiShapeAxis::with_outer_alias(AxisTagLabel label) && {
  aliases().push_back(OuterAlias{std::move(label)});
  sort_aliases();
  return std::move(*this);
}

MultiShapeAxis MultiShapeAxis::with_inner_alias(AxisTagLabel label) && {
  aliases().push_back(InnerAlias{std::move(label)});
  sort_aliases();
  return std::move(*this);
}

MultiShapeAxis MultiShapeAxis::with_alias(AxisTagLabel label) && {
  // The label is copied here because the inner alias still needs it; a move at this point would
  // leave that alias a moved-from label.
  aliases().push_back(OuterAlias{label});
  sort_aliases();
  aliases().push_back(InnerAlias{std::move(label)});
  sort_aliases();
  return std::move(*this);
}

void MultiShapeAxis::add_alias(AxisTagLabel label) {
  aliases().push_back(OuterAlias{label});
  aliases().push_back(InnerAlias{std::move(label)});
  sort_aliases();
}

MultiShapeAxis MultiShapeAxis::with_outer_aliases_of(const MultiShapeAxis& other) && {
  copy_labelled_outer_aliases(aliases(), other.aliases());
  sort_aliases();
  return std::move(*this);
}

MultiShapeAxis MultiShapeAxis::with_inner_aliases_of(const MultiShapeAxis& other) && {
  copy_labelled_inner_aliases(aliases(), other.aliases());
  sort_aliases();
  return std::move(*this);
}

void MultiShapeAxis::remove_alias(std::string_view text) {
  remove_aliases_labelled(aliases(), text);
  // The text is read again at each depth after this axis's own removal, so the view must stay
  // valid through the whole walk.
  for_each_packed(*this, [&](MultiShapeAxis& inner) { inner.remove_alias(text); });
}

void MultiShapeAxis::clear_aliases() {
  remove_labelled_outer_aliases(aliases());
  remove_labelled_inner_aliases(aliases());
  for_each_packed(*this, [](MultiShapeAxis& inner) { inner.clear_aliases(); });
}

void MultiShapeAxis::set_unnamed_outer(bool present) { set_marker(aliases(), AliasSide::Outer, present); }

MultiShapeAxis MultiShapeAxis::with_unnamed_inner(bool present) && {
  set_marker(aliases(), AliasSide::Inner, present);
  return std::move(*this);
}

MultiShapeAxis MultiShapeAxis::with_unnamed_aliases(bool present) && {
  set_marker(aliases(), AliasSide::Outer, present);
  set_marker(aliases(), AliasSide::Inner, present);
  return std::move(*this);
}

void MultiShapeAxis::set_unnamed_aliases_deep(bool present) {
  *this = std::move(*this).with_unnamed_aliases(present);
  // The axis was moved out and assigned back just above, so its sub-shape is in place again when
  // the walk reads it.
  for_each_packed(*this, [&](MultiShapeAxis& inner) { inner.set_unnamed_aliases_deep(present); });
}

bool MultiShapeAxis::has_unnamed_inner() const {
  const AliasList& list = aliases();
  return std::any_of(list.begin(), list.end(),
                     [](const AxisAlias& alias) { return alias.side() == AliasSide::Inner && alias.is_marker(); });
}

bool MultiShapeAxis::has_alias(std::string_view text, bool deep) const {
  if (contains_label(aliases(), text)) return true;
  const SubShape* sub = if_sub_shape();
  // Without deep, a match inside a pack is not looked for: a pack without aliases around an axis
  // that has alias a gives false, and true once deep is set.
  if (!deep || sub == nullptr) return false;
  return std::any_of(sub->axes.begin(), sub->axes.end(),
                     [&](const MultiShapeAxis& inner) { return inner.has_alias(text, true); });
}

}  // namespace npu_ir_common
