/*
 * Builds, cuts, aligns and prints lists of strided axes. An axis with label stride s and size n
 * covers the range [s, s * n) of its label, and most of the logic compares such ranges.
 * isolate_unit_axis() is the central step: it cuts an axis until a wanted range stands alone,
 * align_all() repeats it across layouts until their tags and sizes agree, and project_onto() uses
 * it before deriving strides from another layout. The builders start from dense strides and then
 * replace the tags, consuming the layout they are called on.
 */
#include "npu-ir-common/shape/strided_axes.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/shape/axis_list_edits.h"
#include "npu-ir-common/shape/layout_arith.h"

namespace npu_ir_common {

namespace {

// The label text and label stride of a LabelStride or SparseLabelStride tag.
struct LabelStrideOf {
  std::string_view label;
  uint64_t stride;
};

// Relies on a tag with an integer stride also having a label, as find_label() is dereferenced
// unchecked. The label is only a view, so the result must not outlive the text it points to.
std::optional<LabelStrideOf> label_stride_of(const AxisTag& tag) {
  const std::optional<uint64_t> stride = tag.integer_stride();
  if (!stride) return std::nullopt;
  return LabelStrideOf{tag.find_label()->text(), *stride};
}

// a <= x < a * n, without overflow.
bool in_label_range(uint64_t a, uint64_t n, uint64_t x) {
  // For a = 4 and n = 8 this accepts 4 to 31. The product is taken in 128 bits because a * n may
  // exceed 64.
  return a <= x && static_cast<unsigned __int128>(x) < static_cast<unsigned __int128>(a) * n;
}

// Two axes of one label whose label ranges [s, s * n) intersect.
bool intersects(const LabelStrideOf& a, uint64_t a_size, const LabelStrideOf& b, uint64_t b_size) {
  // Two ranges overlap exactly when one of them contains the start of the other, so two tests are
  // enough: [4, 32) meets [8, 16), but [1, 8) and [8, 64) only touch. An axis of size 1 has an
  // empty range, yet it meets an axis whose range contains its start.
  return a.label == b.label &&
         (in_label_range(a.stride, a_size, b.stride) || in_label_range(b.stride, b_size, a.stride));
}

bool is_label_stride(const AxisTag& tag) { return std::holds_alternative<LabelStrideTag>(tag); }

// Compares tags and sizes in order; strides and bases may differ. The list must not be empty, as
// front() is read.
bool layouts_agree(std::span<const StridedAxes> layouts) {
  const std::vector<StridedAxis>& first = layouts.front().axes;
  return std::all_of(layouts.begin(), layouts.end(), [&](const StridedAxes& layout) {
    return std::equal(first.begin(), first.end(), layout.axes.begin(), layout.axes.end(),
                      [](const StridedAxis& a, const StridedAxis& b) { return a.tag == b.tag && a.size == b.size; });
  });
}

bool has_axis(const StridedAxes& layout, const AxisTag& tag, uint64_t size) {
  return std::any_of(layout.axes.begin(), layout.axes.end(),
                     [&](const StridedAxis& axis) { return axis.tag == tag && axis.size == size; });
}

// One pass of the alignment: the axes of the last layout isolated in the others, then the
// last layout moved to the front.
base::Result<void, base::Report> align_pass(std::span<StridedAxes> layouts) {
  // The reference stays valid because the loop changes only the layouts before the last one.
  const StridedAxes& last = layouts.back();
  for (StridedAxes& layout : layouts.first(layouts.size() - 1)) {
    for (const StridedAxis& unit : last.axes) {
      if (has_axis(layout, unit.tag, unit.size)) continue;
      if (auto isolated = layout.isolate_unit_axis(TaggedAxis{unit.tag, unit.size}); !isolated) return isolated;
    }
  }
  // Puts another layout last, so that after as many passes as there are layouts each has served as
  // the model once. A failed pass returns before this, and align_all() does not count it.
  std::rotate(layouts.begin(), layouts.end() - 1, layouts.end());
  return {};
}

// The count is checked before any tag changes. Sizes, strides and base are kept, and tag_of is
// called once for each index, which is what lets with_tags() move its tags out.
base::Result<StridedAxes, base::Report> replace_tags(StridedAxes layout, std::size_t count, const auto& tag_of) {
  if (layout.axes.size() != count) {
    return base::unexpected(
        base::Report(fmt::format("expected {} tag(s) but got {} tag(s)", layout.axes.size(), count)));
  }
  for (std::size_t k = 0; k < count; ++k) layout.axes[k].tag = tag_of(k);
  return layout;
}

}  // namespace

void StridedAxes::split_axis(std::size_t index, uint64_t inner) { split_axis_at(axes, index, inner); }

// Example: an axis of label stride 1 and size 64 and a unit of stride 4 and size 4. The first cut
// splits off the 4 steps below the unit and leaves size 16 at label stride 4; the second cuts that
// into an outer 4 at stride 16 and the unit itself.
base::Result<void, base::Report> StridedAxes::isolate_unit_axis(const TaggedAxis& unit) {
  const std::optional<LabelStrideOf> wanted = label_stride_of(unit.tag);
  if (!wanted) return base::unexpected(base::Report("unit_axis should be LabelStride"));
  const uint64_t c = wanted->stride;
  const uint64_t e = unit.size;
  const auto covers = [&](const StridedAxis& axis) {
    const std::optional<LabelStrideOf> own = label_stride_of(axis.tag);
    // The axis covers the unit when [c, c * e) lies within its own range. Whether the strides
    // divide is checked later, so that a mismatch is reported and not passed over.
    return own && own->label == wanted->label && own->stride <= c &&
           static_cast<unsigned __int128>(own->stride) * axis.size >= static_cast<unsigned __int128>(c) * e;
  };
  const auto found = std::find_if(axes.begin(), axes.end(), covers);
  // A unit that no axis covers counts as success and changes nothing. align_all() finds out
  // through its own comparison whether that was enough.
  if (found == axes.end()) return {};
  // An index is kept because split_axis() changes the vector and may invalidate the iterator.
  const auto i = static_cast<std::size_t>(found - axes.begin());
  const uint64_t g = *found->tag.integer_stride();
  if (g == 0 || e == 0 || found->size == 0) {
    return base::unexpected(
        base::Report(fmt::format("cannot isolate the unit axis {} in {}: a label stride or size of 0", unit, *this)));
  }
  if (c % g != 0) return base::unexpected(base::Report(fmt::format("cannot exactly div {} / {}", c, g)));
  if (const uint64_t k = c / g; k > 1) split_axis(i, k);
  // Looks at axes[i] afresh, since after the first cut the outer part stands at i with a smaller
  // size.
  if (axes[i].size > e) split_axis(i, e);
  return {};
}

base::Result<void, base::Report> StridedAxes::align_all(std::span<StridedAxes> layouts) {
  if (layouts.size() < 2) return {};
  std::size_t passes = 0;
  std::size_t unchanged_passes = 0;
  base::Result<void, base::Report> outcome;
  while (!layouts_agree(layouts)) {
    // Every layout in turn has given its axes without a change: the next passes repeat these.
    if (unchanged_passes == layouts.size()) {
      outcome = base::unexpected(
          base::Report(fmt::format("the layouts {} cannot be brought to common axes", fmt::join(layouts, ", "))));
      break;
    }
    std::vector<StridedAxes> before(layouts.begin(), layouts.end());
    outcome = align_pass(layouts);
    if (!outcome) break;
    ++passes;
    // The pass has rotated the layouts, so the copy is rotated likewise and each layout is
    // compared with its own earlier state. Only a full round without a change proves a standstill:
    // in the order (split, whole), the first pass cuts nothing and the second one does.
    std::rotate(before.begin(), before.end() - 1, before.end());
    unchanged_passes = std::equal(before.begin(), before.end(), layouts.begin()) ? unchanged_passes + 1 : 0;
  }
  // Back to the order on entry, also after a failure.
  const auto shift = static_cast<std::ptrdiff_t>(passes % layouts.size());
  // Each counted pass moved the layouts one place to the right, and this moves them back: 4 passes
  // over 3 layouts need a shift of 1.
  std::rotate(layouts.begin(), layouts.begin() + shift, layouts.end());
  return outcome;
}

// Works in three steps: cut at the original's boundaries, check that each axis meets at most one
// original axis, then derive the strides. The first step edits the axes in place, so an error may
// leave them already cut.
base::Result<void, base::Report> StridedAxes::project_onto(const StridedAxes& original_shape) {
  for (const StridedAxis& axis : original_shape.axes) {
    if (is_label_stride(axis.tag) && !has_axis(*this, axis.tag, axis.size)) {
      if (auto isolated = isolate_unit_axis(TaggedAxis{axis.tag, axis.size}); !isolated) return isolated;
    }
  }
  for (const StridedAxis& p : axes) {
    if (!is_label_stride(p.tag)) continue;
    const LabelStrideOf own = *label_stride_of(p.tag);
    const auto meets = [&](const StridedAxis& q) {
      return is_label_stride(q.tag) && intersects(own, p.size, *label_stride_of(q.tag), q.size);
    };
    // Counted after the cuts, as an axis that still spans two original axes has no single stride
    // to take.
    if (std::count_if(original_shape.axes.begin(), original_shape.axes.end(), meets) > 1) {
      return base::unexpected(base::Report(
          fmt::format("Intersection of each axis with original shape should be unique\n            projection: {}\n"
                      "            original_shape: {}",
                      *this, original_shape)));
    }
  }
  for (StridedAxis& p : axes) {
    if (p.tag.is_broadcast()) {
      // With a stride of 0 every index of a broadcast axis reads the same element.
      p.stride = 0;
      continue;
    }
    const std::optional<LabelStrideOf> own = label_stride_of(p.tag);
    if (!own) continue;
    for (const StridedAxis& q : original_shape.axes) {
      const std::optional<LabelStrideOf> other = label_stride_of(q.tag);
      if (!other || !intersects(*own, p.size, *other, q.size)) continue;
      // Example: an original axis of label stride 4 and stride 16, met by an axis of label stride
      // 8, gives 8 / 4 * 16 = 32. The divisor cannot be 0, because a label stride of 0 never
      // passes intersects(). An axis that meets nothing keeps the stride it had.
      p.stride = base::wrapping_mul(static_cast<int64_t>(own->stride / other->stride), q.stride);
      break;
    }
  }
  return {};
}

// Draws one column per axis and three rows: tag, size and stride. Each column is as wide as its
// longest cell.
std::string StridedAxes::table() const {
  std::vector<std::array<std::string, 3>> columns;
  for (const StridedAxis& axis : axes) {
    columns.push_back({fmt::format("{}", axis.tag), fmt::format("{}", axis.size), fmt::format("{}", axis.stride)});
  }
  std::vector<std::size_t> widths;
  for (const auto& column : columns) {
    widths.push_back(std::max({column[0].size(), column[1].size(), column[2].size()}));
  }
  const auto rule = [&](std::string_view left, std::string_view middle, std::string_view right) {
    std::string line(left);
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) line += middle;
      // The 2 extra strokes match the blanks that row() puts on both sides of a cell.
      for (std::size_t i = 0; i < widths[c] + 2; ++i) line += "\u2500";
    }
    return line + std::string(right) + "\n";
  };
  const auto row = [&](std::size_t r) {
    std::string line = "\u2502";
    for (std::size_t c = 0; c < columns.size(); ++c) line += fmt::format(" {:<{}} \u2502", columns[c][r], widths[c]);
    return line + "\n";
  };
  std::string text = rule("\u250c", "\u252c", "\u2510");
  for (std::size_t r = 0; r < 3; ++r) {
    if (r > 0) text += rule("\u251c", "\u253c", "\u2524");
    text += row(r);
  }
  return text + rule("\u2514", "\u2534", "\u2518");
}

base::Result<StridedAxes, base::Report> StridedAxes::from_sizes(std::span<const uint64_t> sizes) {
  const std::vector<int64_t> strides = VL_TRY(dense_strides(sizes));
  StridedAxes layout;
  layout.axes.reserve(sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) layout.axes.push_back(StridedAxis{NoneTag{}, sizes[k], strides[k]});
  return layout;
}

base::Result<StridedAxes, base::Report> StridedAxes::from_tagged_axes(std::span<const TaggedAxis> tagged) {
  std::vector<uint64_t> sizes;
  sizes.reserve(tagged.size());
  for (const TaggedAxis& axis : tagged) sizes.push_back(axis.size);
  // The sizes come from the same list as the tags, so the count check in with_tags_of() cannot
  // fail here.
  return VL_TRY(from_sizes(sizes)).with_tags_of(tagged);
}

base::Result<StridedAxes, base::Report> StridedAxes::with_tags(std::vector<AxisTag> tags) && {
  return replace_tags(std::move(*this), tags.size(), [&](std::size_t k) { return std::move(tags[k]); });
}

// Tags are assigned in the iteration order of the map, and its sizes are ignored: only the number
// of entries has to match the axes.
base::Result<StridedAxes, base::Report> StridedAxes::with_axis_labels(const LabelSizeMap& entries) && {
  std::vector<AxisLabel> labels;
  for (const auto& [label, size] : entries) labels.push_back(label);
  return replace_tags(std::move(*this), labels.size(),
                      [&](std::size_t k) { return AxisTag(LabelTag{AxisTagLabel::shared(short_text(labels[k]))}); });
}

// Only the number of axes is compared, not their sizes.
base::Result<StridedAxes, base::Report> StridedAxes::with_tags_of(std::span<const TaggedAxis> tagged) && {
  return replace_tags(std::move(*this), tagged.size(), [&](std::size_t k) { return tagged[k].tag; });
}

void StridedAxes::insert_axis(const AxisSelector& position, uint64_t size, AxisTag tag) {
  // A position that is not found appends the axis at the end instead of failing.
  const std::optional<std::size_t> index = position.position_in(std::span<const StridedAxis>(axes));
  insert_zero_stride_axis(axes, index.value_or(axes.size()), size, std::move(tag));
}

void StridedAxes::insert_axis_at(std::size_t index, uint64_t size, AxisTag tag) {
  insert_zero_stride_axis(axes, index, size, std::move(tag));
}

fmt::appender format_display(fmt::appender out, const StridedAxes& layout) {
  return fmt::format_to(out, "{}:[{}]", layout.base, fmt::join(layout.axes, ", "));
}

bool debug_fmt(base::DebugWriter& writer, const StridedAxes& layout) { return writer.write(fmt::format("{}", layout)); }

}  // namespace npu_ir_common
