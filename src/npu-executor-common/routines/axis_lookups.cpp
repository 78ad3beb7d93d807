/*
 * Finds axes by linear search and turns the hits into positions, split bounds or sets of
 * positions. Searches over a buffer shape go through first_axis with a predicate, those over
 * strided axes through first_tagged, and in both the lowest matching position wins. The callers
 * differ in how they take a miss: the position and boundary functions leave the value out, while
 * insert_tag_position and tag_positions stop.
 */
#include "npu-executor-common/routines/axis_lookups.h"

#include "base/panic.h"

namespace npu_executor_common {

using npu_ir_common::AxisTag;
using npu_ir_common::StridedAxis;

namespace {

template <class Matches>
std::optional<uint64_t> first_axis(const npu_ir_common::BufferShape& layout, const Matches& matches) {
  const std::vector<const npu_ir_common::TaggedAxis*> axes = layout.all_axes();
  for (size_t position = 0; position < axes.size(); ++position) {
    if (matches(axes[position]->tag)) return position;
  }
  return std::nullopt;
}

std::optional<uint64_t> first_tagged(const AxisTag& tag, std::span<const StridedAxis> axes) {
  for (size_t position = 0; position < axes.size(); ++position) {
    if (axes[position].tag == tag) return position;
  }
  return std::nullopt;
}

std::vector<uint64_t> boundaries(std::optional<uint64_t> leading, std::optional<uint64_t> middle,
                                 std::optional<uint64_t> trailing) {
  std::vector<uint64_t> bounds;
  // The bounds are neither sorted nor merged: leading 0, a tag at position 0 and trailing 3 give
  // [0, 0, 3], whose first piece is empty.
  for (const std::optional<uint64_t>& bound : {leading, middle, trailing}) {
    if (bound) bounds.push_back(*bound);
  }
  return bounds;
}

}  // namespace

std::string_view tag_label_text(const AxisTag& tag) {
  // A label takes precedence over the letters for broadcast and dummy axes.
  if (const npu_ir_common::AxisTagLabel* label = tag.find_label()) return label->text();
  if (tag.is_broadcast()) return "B";
  if (tag.is_dummy()) return "D";
  return "";
}

std::optional<uint64_t> position_of_tag(const AxisTag& tag, const npu_ir_common::BufferShape& layout) {
  return first_axis(layout, [&](const AxisTag& candidate) { return candidate == tag; });
}

std::optional<uint64_t> position_of_label(std::string_view text, const npu_ir_common::BufferShape& layout) {
  // The comparison includes the substitute texts, so "B" finds the first axis that is either
  // labelled B or an unlabelled broadcast axis, and an empty text finds an axis with no label that
  // is neither broadcast nor dummy.
  return first_axis(layout, [&](const AxisTag& candidate) { return tag_label_text(candidate) == text; });
}

std::vector<uint64_t> tag_boundaries(std::optional<uint64_t> leading, const AxisTag* tag,
                                     std::span<const StridedAxis> axes, std::optional<uint64_t> trailing) {
  // A null tag and a tag that no axis carries give the same result, just the outer bounds.
  return boundaries(leading, tag != nullptr ? first_tagged(*tag, axes) : std::nullopt, trailing);
}

std::vector<uint64_t> tag_boundaries_by_bound(std::optional<uint64_t> leading,
                                              const npu_ir_common::AxisSelector* selector,
                                              std::span<const StridedAxis> axes, std::optional<uint64_t> trailing) {
  return boundaries(leading, selector != nullptr ? selector->position_in(axes) : std::nullopt, trailing);
}

void insert_tag_position(const AxisTag* tag, std::span<const StridedAxis> axes, std::set<uint64_t>& positions) {
  if (tag == nullptr) return;
  const std::optional<uint64_t> position = first_tagged(*tag, axes);
  if (!position) base::panic_unwrap_none();
  // The set keeps a position once, however many tags lead to it.
  positions.insert(*position);
}

std::vector<uint64_t> tag_positions(std::span<const AxisTag> tags, const std::map<AxisTag, uint64_t>& positions) {
  std::vector<uint64_t> found;
  found.reserve(tags.size());
  for (const AxisTag& tag : tags) {
    const auto entry = positions.find(tag);
    if (entry == positions.end()) base::panic_no_entry_for_key();
    // Repeated tags repeat their position, so entry i of the result belongs to tag i.
    found.push_back(entry->second);
  }
  return found;
}

}  // namespace npu_executor_common
