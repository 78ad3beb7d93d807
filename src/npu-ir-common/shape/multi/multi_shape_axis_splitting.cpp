// Splitting a multi-shape axis into an outer and an inner part, with the aliases following the
// parts, and the padding moves built on it.
#include <algorithm>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

namespace {

bool has_marker(const AliasList& aliases, AliasSide side) {
  return std::any_of(aliases.begin(), aliases.end(),
                     [&](const AxisAlias& alias) { return alias.is_marker() && alias.side() == side; });
}

// A unit placeholder (or one of `volume` positions) with the aliases of one side of `axis`.
MultiShapeAxis placeholder(uint64_t volume, const MultiShapeAxis& axis, AliasSide side) {
  MultiShapeAxis unit = MultiShapeAxis::compose(volume);
  if (side == AliasSide::Outer) {
    copy_labelled_outer_aliases(unit.aliases(), axis.aliases());
  } else {
    copy_labelled_inner_aliases(unit.aliases(), axis.aliases());
  }
  unit.sort_aliases();
  set_marker(unit.aliases(), side, has_marker(axis.aliases(), side));
  return unit;
}

void drop_side(MultiShapeAxis& axis, AliasSide side) {
  if (side == AliasSide::Outer) {
    remove_labelled_outer_aliases(axis.aliases());
  } else {
    remove_labelled_inner_aliases(axis.aliases());
  }
  set_marker(axis.aliases(), side, false);
}

}  // namespace

base::Result<MultiShapeAxis, base::Report> MultiShapeAxis::split(uint64_t inner_size, Packing* packing,
                                                                 std::span<const AxisTagLabel> labels,
                                                                 std::optional<AxisTagLabel> outer_label,
                                                                 std::optional<AxisTagLabel> inner_label) {
  if (is_unslide()) return base::unexpected(base::Report("cannot split unslide"));
  const uint64_t volume = this->volume();
  if (inner_size == 0 || volume % inner_size != 0) {
    return base::unexpected(base::Report(fmt::format("self.size({}) % inner_size({}) == 0", volume, inner_size)));
  }
  for (const AxisTagLabel& label : labels) remove_alias(label.text());
  MultiShapeAxis outer;
  if (inner_size == 1) {
    outer = *this;
    drop_side(outer, AliasSide::Inner);
    *this = placeholder(1, *this, AliasSide::Inner);
  } else if (inner_size == volume) {
    outer = placeholder(1, *this, AliasSide::Outer);
    drop_side(*this, AliasSide::Outer);
  } else if (base::saturating_add(leading_padding(), size()) <= inner_size) {
    outer = placeholder(volume / inner_size, *this, AliasSide::Outer);
    auto sliced = slice(packing, 0, inner_size);
    if (!sliced) return base::unexpected(std::move(sliced).error());
    clear_aliases();
    set_unnamed_outer(false);
    flatten();
  } else {
    outer = *this;
    auto removed = outer.stride(packing, inner_size);
    if (!removed) return base::unexpected(std::move(removed).error());
    // A part filed as a group has lost the aliases; the Outer ones of the axis go on it again.
    drop_side(outer, AliasSide::Inner);
    outer = std::move(outer).with_outer_aliases_of(*this);
    set_marker(outer.aliases(), AliasSide::Outer, has_marker(aliases(), AliasSide::Outer));
    outer.normalize(packing);
    if (!removed->empty()) {
      // The axis's Inner aliases join those the innermost part already has (a part peeled off
      // a pack keeps its own marker).
      MultiShapeAxis innermost = std::move(removed->back()).with_inner_aliases_of(*this);
      if (has_unnamed_inner()) set_marker(innermost.aliases(), AliasSide::Inner, true);
      removed->back() = std::move(innermost);
    }
    MultiShapeAxis inner = pack_axes(std::move(*removed));
    inner.normalize(packing);
    *this = std::move(inner);
  }
  if (inner_label) *this = std::move(*this).with_outer_alias(std::move(*inner_label));
  if (outer_label) outer = std::move(outer).with_inner_alias(std::move(*outer_label));
  return outer;
}

base::Result<std::vector<MultiShapeAxis>, base::Report> MultiShapeAxis::expand_padding(Packing* packing) && {
  const uint64_t extent = base::saturating_add(leading_padding(), size());
  if (extent == 0) return base::unexpected(base::Report(fmt::format("the axis {} has no positions to repeat", *this)));
  const SubShape* sub = if_sub_shape();
  if (sub != nullptr && !is_fully_packed() && volume() / extent > 1 && sub->trailing_padding() % extent == 0) {
    auto outer = split(extent, packing, {}, std::nullopt, std::nullopt);
    if (!outer) return base::unexpected(std::move(outer).error());
    return std::vector<MultiShapeAxis>{std::move(*outer), std::move(*this)};
  }
  return std::vector<MultiShapeAxis>{std::move(*this)};
}

uint64_t MultiShapeAxis::rebalance_padding(uint64_t& carry, uint64_t stride) {
  if (stride == 0) base::panic("attempt to divide by zero");
  uint64_t consumed = carry;
  uint64_t trailing = 0;
  if (SubShape* sub = if_sub_shape()) {
    std::vector<uint64_t> strides(sub->axes.size());
    uint64_t running = stride;
    for (std::size_t i = sub->axes.size(); i-- > 0;) {
      strides[i] = running;
      running = base::strict_mul(running, sub->axes[i].volume());
    }
    uint64_t inner = 0;
    for (std::size_t i = 0; i < sub->axes.size(); ++i) {
      inner = base::strict_add(inner, sub->axes[i].rebalance_padding(carry, strides[i]));
    }
    carry = base::strict_add(carry, inner);
    consumed = carry;
    trailing = sub->rpad;
  }
  const uint64_t whole = consumed / stride;
  carry = consumed % stride;
  const uint64_t volume = this->volume();
  const uint64_t unpacked = unpacked_volume();
  if (SubShape* sub = if_sub_shape()) {
    sub->lpad = 0;
    sub->rpad = 0;
  }
  const uint64_t right = trailing > whole ? trailing - whole : 0;
  const uint64_t left = volume - unpacked - right;
  pad(left, right);
  return base::strict_mul(stride, base::strict_sub(whole, left));
}

}  // namespace npu_ir_common
