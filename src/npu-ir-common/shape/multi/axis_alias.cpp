/*
 * Edits and queries the alias lists of a shape axis. A Selection picks aliases by side and by
 * whether they are markers; shared helpers remove, move, copy or list what it picks, and the rules
 * for one side are single calls with a fixed Selection. Searches by text and the sort work on the
 * list directly.
 */
#include "npu-ir-common/shape/multi/axis_alias.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace npu_ir_common {

namespace {

// Which aliases a rule selects: one side, or both; markers, labelled aliases, or both.
enum class Labels : uint8_t { Markers, Labelled, Any };

// Serves as the predicate of the list algorithms below; an unset side accepts both sides.
struct Selection {
  std::optional<AliasSide> side;
  Labels labels = Labels::Any;

  bool operator()(const AxisAlias& alias) const {
    if (side && alias.side() != *side) return false;
    if (labels == Labels::Markers) return alias.is_marker();
    if (labels == Labels::Labelled) return !alias.is_marker();
    return true;
  }
};

void remove_selected(AliasList& list, Selection selection) { std::erase_if(list, selection); }

void move_selected(AliasList& target, AliasList& source, Selection selection) {
  // The picked aliases go to the back and `kept` points at the first of them. The partition must
  // be stable, or both the remaining and the moved aliases would lose their order.
  const auto kept =
      std::stable_partition(source.begin(), source.end(), [&](const AxisAlias& alias) { return !selection(alias); });
  // The tail of `source` holds moved-from aliases until the erase below. The two lists must be
  // different objects, since growing `target` may invalidate iterators into it.
  target.insert(target.end(), std::make_move_iterator(kept), std::make_move_iterator(source.end()));
  source.erase(kept, source.end());
}

void copy_selected(AliasList& target, const AliasList& source, Selection selection) {
  std::copy_if(source.begin(), source.end(), std::back_inserter(target), selection);
}

std::vector<AxisTagLabel> labels_selected(const AliasList& list, Selection selection) {
  std::vector<AxisTagLabel> labels;
  for (const AxisAlias& alias : list) {
    if (selection(alias)) labels.push_back(alias.label());
  }
  return labels;
}

}  // namespace

AxisAlias AxisAlias::of(AliasSide side, AxisTagLabel label) {
  if (side == AliasSide::Outer) return OuterAlias{std::move(label)};
  return InnerAlias{std::move(label)};
}

// The reference points into this alias and is valid only as long as the alias lives unchanged.
const AxisTagLabel& AxisAlias::label() const {
  return std::visit([](const auto& alias) -> const AxisTagLabel& { return alias.label; },
                    static_cast<const variant&>(*this));
}

void remove_labelled_outer_aliases(AliasList& list) { remove_selected(list, {AliasSide::Outer, Labels::Labelled}); }
void remove_labelled_inner_aliases(AliasList& list) { remove_selected(list, {AliasSide::Inner, Labels::Labelled}); }
void remove_outer_markers(AliasList& list) { remove_selected(list, {AliasSide::Outer, Labels::Markers}); }
void remove_inner_markers(AliasList& list) { remove_selected(list, {AliasSide::Inner, Labels::Markers}); }

void remove_aliases_labelled(AliasList& list, std::string_view text) {
  // Markers have an empty label, so an empty text would otherwise match them and clear the flags
  // of the axis.
  if (text.empty()) return;
  std::erase_if(list, [&](const AxisAlias& alias) { return alias.label().text() == text; });
}

void move_outer_aliases(AliasList& target, AliasList& source) {
  move_selected(target, source, {AliasSide::Outer, Labels::Any});
}
void move_inner_aliases(AliasList& target, AliasList& source) {
  move_selected(target, source, {AliasSide::Inner, Labels::Any});
}

// Unlike a move, a copy leaves markers behind, so the target gains no second marker.
void copy_labelled_outer_aliases(AliasList& target, const AliasList& source) {
  copy_selected(target, source, {AliasSide::Outer, Labels::Labelled});
}
void copy_labelled_inner_aliases(AliasList& target, const AliasList& source) {
  copy_selected(target, source, {AliasSide::Inner, Labels::Labelled});
}

std::vector<AxisTagLabel> outer_alias_labels(const AliasList& list) {
  return labels_selected(list, {AliasSide::Outer, Labels::Any});
}
std::vector<AxisTagLabel> inner_alias_labels(const AliasList& list) {
  return labels_selected(list, {AliasSide::Inner, Labels::Any});
}

bool contains_label(const AliasList& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const AxisAlias& alias) { return alias.label().text() == text; });
}

void sort_aliases(AliasList& list) {
  AliasList unique;
  for (AxisAlias& alias : list) {
    // Each alias is compared with those already kept, before it is moved, so a duplicate is
    // dropped and the first one stays. The cost grows with the square of the list length.
    if (std::find(unique.begin(), unique.end(), alias) == unique.end()) unique.push_back(std::move(alias));
  }
  std::stable_sort(unique.begin(), unique.end());
  list = std::move(unique);
}

void set_marker(AliasList& list, AliasSide side, bool present) {
  const Selection markers{side, Labels::Markers};
  if (!present) {
    remove_selected(list, markers);
  } else if (std::none_of(list.begin(), list.end(), markers)) {
    // Reached only when the side has no marker yet, so setting it twice still appends one.
    list.push_back(AxisAlias::marker(side));
  }
}

}  // namespace npu_ir_common
