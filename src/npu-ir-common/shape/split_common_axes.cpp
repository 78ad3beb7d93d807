/*
 * Gathers the label boundaries of several shapes, builds one list of refined axes from them and
 * cuts every shape by that same list. The work runs in two phases: split_common_axes() first reads
 * all axes, groups the differing ones by label and has common_label_split() compute the pieces,
 * and only then lets each shape apply them. An error in the first phase therefore leaves the
 * shapes untouched. The cutting treats each tagged axis as a strided axis along its label, so that
 * containment becomes a question about strides.
 */
#include "npu-ir-common/shape/split_common_axes.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "npu-ir-common/axis/axis_orderings.h"
#include "npu-ir-common/axis/strided_axis.h"

namespace npu_ir_common {

namespace {

// The axis as a strided axis along its label: LabelStride {label, 1} stepping by the tag
// stride.
std::optional<StridedAxis> along_label(const TaggedAxis& axis) {
  // Axes whose tag is not a LabelStrideTag give nothing here, so split_axis_around() never cuts
  // them.
  const auto* tag = std::get_if<LabelStrideTag>(&axis.tag);
  if (tag == nullptr) return std::nullopt;
  const std::optional<int64_t> stride = base::checked_cast<int64_t>(tag->stride);
  if (!stride || *stride == 0) return std::nullopt;
  // Giving both axes the tag {label, 1} puts them on one scale: label stride 8 and size 4 become
  // size 4 with stride 8.
  return StridedAxis{AxisTag::label_stride(tag->label, 1), axis.size, *stride};
}

// The pieces of `axis` outside and inside `middle` that are longer than 1 (outer first), when
// the middle axis lies inside it.
std::optional<std::vector<TaggedAxis>> split_axis_around(const TaggedAxis& axis, const TaggedAxis& middle) {
  const std::optional<StridedAxis> whole = along_label(axis);
  const std::optional<StridedAxis> inside = along_label(middle);
  if (!whole || !inside || inside->size == 0) return std::nullopt;
  // For an axis of stride 1 and size 64 around a middle of stride 4 and size 4, the outer piece
  // has stride 16 and size 4, the inner one stride 1 and size 4. The middle itself is not
  // returned; the caller adds it.
  const auto pieces = whole->split_around(*inside);
  if (!pieces) return std::nullopt;
  std::vector<TaggedAxis> kept;
  for (const StridedAxis& piece : {pieces->first, pieces->second}) {
    std::optional<TaggedAxis> tagged = piece.to_tagged_axis();
    if (!tagged) return std::nullopt;
    if (tagged->size != 1) kept.push_back(std::move(*tagged));
  }
  return kept;
}


}  // namespace

base::Result<std::optional<std::vector<TaggedAxis>>, base::Report> common_label_split(
    const AxisTagLabel& label, std::span<const TaggedAxis> axes, const std::set<std::string>& excluded_labels) {
  // Comes before the boundary checks, so an excluded label cannot fail on an axis of size 0.
  if (excluded_labels.contains(std::string(label.text()))) return std::optional<std::vector<TaggedAxis>>();
  std::vector<uint64_t> points;
  for (const TaggedAxis& axis : axes) {
    // Only the presence of a label is tested, not which one it is: the caller must pass axes of
    // this label alone.
    if (!axis.tag.is_labelled()) continue;
    const uint64_t stride = axis.tag.integer_stride_or_one();
    const std::optional<uint64_t> end = base::checked_mul(stride, axis.size);
    if (!end || stride == 0 || *end == 0) {
      return base::unexpected(base::Report(fmt::format(
          "the axis {} has no boundaries to split {} at: its stride or size is 0 or overflows", axis, label)));
    }
    // Axes of (stride 1, size 64) and (stride 8, size 8) give 1, 64, 8, 64, which sort to 1, 8, 64
    // and refine to (1, size 8) and (8, size 8).
    points.push_back(stride);
    points.push_back(*end);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  // Writing k + 1 < size keeps an empty list from wrapping around. Points of 0 were refused above,
  // so the remainder is defined.
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    VL_ENSURE(points[k + 1] % points[k] == 0, "points.iter().tuple_windows().all(|(a, b)| b % a == 0)");
  }
  std::vector<TaggedAxis> refined;
  for (std::size_t k = 0; k + 1 < points.size(); ++k) {
    refined.push_back(TaggedAxis::with_label_stride(label.text(), points[k], points[k + 1] / points[k]));
  }
  return std::optional(std::move(refined));
}

void apply_split_to_axes(std::vector<TaggedAxis>& axes, std::span<const TaggedAxis> refined) {
  for (const TaggedAxis& middle : refined) {
    for (std::size_t i = 0; i < axes.size(); ++i) {
      std::optional<std::vector<TaggedAxis>> pieces = split_axis_around(axes[i], middle);
      if (!pieces) continue;
      if (middle.size != 1) pieces->push_back(middle);
      stable_sort_by(*pieces, InnerFirstByTagStride{MissingTagStride::Stops});
      axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(i));
      axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(i), pieces->begin(), pieces->end());
      // The list has just changed under the loop, and one refined axis cuts one axis at most. The
      // next refined axis searches again from the start and can cut the pieces inserted here.
      break;
    }
  }
}

// axes_ is a reference, so the caller's own vector is cut in place.
base::Result<void, base::Report> TaggedAxesSplit::apply_split(std::span<const TaggedAxis> refined) {
  apply_split_to_axes(axes_, refined);
  return {};
}

base::Result<void, base::Report> split_common_axes(std::span<SplitAxes* const> shapes,
                                                   const std::set<std::string>& excluded_labels) {
  if (shapes.empty()) return {};
  std::vector<std::vector<TaggedAxis>> all_axes;
  for (const SplitAxes* shape : shapes) all_axes.push_back(shape->axes());
  // An axis all shapes share adds no boundary. With a single shape this holds for each of its
  // axes, so nothing is refined.
  const auto in_every_shape = [&](const TaggedAxis& axis) {
    return std::all_of(all_axes.begin(), all_axes.end(), [&](const std::vector<TaggedAxis>& axes) {
      return std::find(axes.begin(), axes.end(), axis) != axes.end();
    });
  };
  // A vector and not a map, so that refined axes follow the order in which labels first appear.
  std::vector<std::pair<std::string, std::vector<TaggedAxis>>> groups;
  for (const std::vector<TaggedAxis>& axes : all_axes) {
    for (const TaggedAxis& axis : axes) {
      const AxisTagLabel* label = axis.tag.find_label();
      if (label == nullptr || in_every_shape(axis)) continue;
      auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == label->text(); });
      if (group == groups.end()) group = groups.insert(groups.end(), {std::string(label->text()), {}});
      group->second.push_back(axis);
    }
  }
  std::vector<TaggedAxis> refined;
  for (const auto& [label, axes] : groups) {
    const std::optional<std::vector<TaggedAxis>> pieces =
        VL_TRY(common_label_split(AxisTagLabel::owned(label), axes, excluded_labels));
    if (pieces) refined.insert(refined.end(), pieces->begin(), pieces->end());
  }
  for (SplitAxes* shape : shapes) {
    // Stops at the first shape that fails; the shapes before it have been cut by then.
    if (auto applied = shape->apply_split(refined); !applied) return applied;
  }
  return {};
}

}  // namespace npu_ir_common
