// The aliases of a multi-part shape axis: further labels under which the axis is known, each
// marking the axis as the outer or the inner part of the axis that bears the label. An alias
// with an empty label is a marker, a flag of the axis (an axis holds at most one of each side).
//
// Stored as {"Outer": {"inner": "h"}} or {"Inner": {...}}. Aliases order by side (Outer first),
// then by label text bytewise; lists compare position by position.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag_label.h"

namespace npu_ir_common {

struct OuterAlias {
  AxisTagLabel label;
  friend auto operator<=>(const OuterAlias&, const OuterAlias&) = default;
};
VL_TUPLE_RECORD(OuterAlias, "Outer", label)

struct InnerAlias {
  AxisTagLabel label;
  friend auto operator<=>(const InnerAlias&, const InnerAlias&) = default;
};
VL_TUPLE_RECORD(InnerAlias, "Inner", label)

VL_ENUM_CLASS(AliasSide, uint8_t, Outer, Inner)

struct AxisAlias : std::variant<OuterAlias, InnerAlias> {
  using variant::variant;
  AxisAlias() : variant(OuterAlias{}) {}

  static AxisAlias of(AliasSide side, AxisTagLabel label);
  // The marker of a side: an empty shared label.
  static AxisAlias marker(AliasSide side) { return of(side, AxisTagLabel::shared("")); }

  AliasSide side() const { return index() == 0 ? AliasSide::Outer : AliasSide::Inner; }
  const AxisTagLabel& label() const;
  bool is_marker() const { return label().text().empty(); }

  friend bool operator==(const AxisAlias& a, const AxisAlias& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
  friend std::strong_ordering operator<=>(const AxisAlias& a, const AxisAlias& b) {
    return static_cast<const variant&>(a) <=> static_cast<const variant&>(b);
  }
};

using AliasList = std::vector<AxisAlias>;

// --- list rules: each keeps the order of the aliases it leaves and appends in source order --

void remove_labelled_outer_aliases(AliasList& list);
void remove_labelled_inner_aliases(AliasList& list);
void remove_outer_markers(AliasList& list);
void remove_inner_markers(AliasList& list);
// Either side, labelled with exactly this text; an empty text removes nothing.
void remove_aliases_labelled(AliasList& list, std::string_view text);
// Every alias of the side, markers included, taken out of `source` and appended to `target`.
void move_outer_aliases(AliasList& target, AliasList& source);
void move_inner_aliases(AliasList& target, AliasList& source);
// Copies of the labelled aliases of the side appended to `target`.
void copy_labelled_outer_aliases(AliasList& target, const AliasList& source);
void copy_labelled_inner_aliases(AliasList& target, const AliasList& source);
// The labels of every alias of the side, markers included.
std::vector<AxisTagLabel> outer_alias_labels(const AliasList& list);
std::vector<AxisTagLabel> inner_alias_labels(const AliasList& list);

// Some alias of either side carries exactly this text (an empty text finds a marker).
bool contains_label(const AliasList& list, std::string_view text);
// Sorted by the alias order, each alias once (the first occurrence kept).
void sort_aliases(AliasList& list);
// Appends the marker of the side unless the list holds one; or removes every marker of it.
void set_marker(AliasList& list, AliasSide side, bool present);

}  // namespace npu_ir_common
