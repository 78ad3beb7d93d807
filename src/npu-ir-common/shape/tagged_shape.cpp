/*
 * Turns row-major lists of tagged axes into dense strided layouts, merges neighbouring axes that
 * walk one dimension, and converts shapes to their symbolic-size form. The strided conversions
 * build on each other, from the uniform form to a StridedShape to separate size and stride lists,
 * and an overflow error from the first passes through unchanged. The merges share one
 * inward-to-outward pass and differ in the rule that decides whether two neighbours join. The
 * cluster and chip lists come from the global device configuration.
 */
#include "npu-ir-common/shape/tagged_shape.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/axis/axis_tag_label.h"

namespace npu_ir_common {

namespace {

std::vector<TaggedAxis> grid_axis_list(uint32_t count, bool broadcast) {
  // A single unit needs no axis, so the list is empty rather than one axis of size 1. A count of 4
  // gives one axis of size 4.
  if (count == 1) return {};
  return {TaggedAxis{broadcast ? AxisTag(BroadcastTag{}) : AxisTag(DummyTag{}), count}};
}

}  // namespace

base::Result<StridedAxes, base::Report> TaggedShape::to_strided_shape() const {
  return StridedAxes::from_tagged_axes(inner);
}

base::Result<StridedShape, base::Report> TaggedShape::contiguous_strided() const {
  return StridedShape::from_signed(VL_TRY(to_strided_shape()));
}

base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> TaggedShape::sizes_and_strides() const {
  // Dense strides and base 0 are never negative, so the unsigned conversion cannot stop here.
  // Sizes [2, 3, 4] give strides [12, 4, 1] and offset 0.
  return VL_TRY(contiguous_strided()).to_shape_with_stride();
}

namespace {

// Walks the axes from the innermost outward and merges each into the axis kept inside it when
// `merges(outer, kept)`; the kept axis keeps its tag and takes the product of the sizes.
template <class Merges>
void merge_runs(std::vector<TaggedAxis>& axes, const Merges& merges) {
  // Holds the result innermost first; its last entry is the axis that the next outer one may join.
  std::vector<TaggedAxis> merged;
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    if (!merged.empty()) {
      TaggedAxis& last = merged.back();
      // When the product overflows, the two axes stay separate and the outer one becomes the new
      // candidate for merging.
      const std::optional<uint64_t> size = base::checked_mul(last.size, axis->size);
      // The rule sees the kept axis with its size grown so far. For one label with sizes 3, 2, 4
      // and strides 8, 4, 1, the kept size goes from 4 to 8, which stride 8 then steps over, and
      // ends at 24.
      if (size && merges(*axis, last)) {
        last.size = *size;
        continue;
      }
    }
    merged.push_back(std::move(*axis));
  }
  // Restores the outermost-first order after the walk from the inside.
  std::reverse(merged.begin(), merged.end());
  axes = std::move(merged);
}

}  // namespace

void TaggedShape::merge_adjacent_axes() { merge_adjacent_axes_except(std::nullopt); }

void TaggedShape::merge_adjacent_axes_except(const std::optional<AxisTag>& keep) {
  // Without a `keep` tag this is false for every axis, which is how merge_adjacent_axes reuses
  // this method.
  const auto kept_apart = [&](const AxisTag& tag) { return keep && tag == *keep; };
  merge_runs(inner, [&](const TaggedAxis& outer, const TaggedAxis& last) {
    // Both sides are tested because the protected axis can be the outer or the inner one of the
    // pair.
    return !kept_apart(outer.tag) && !kept_apart(last.tag) &&
           (continues_axis(outer.tag, last) || outer.tag == last.tag);
  });
}

void TaggedShape::merge_label_axes() {
  merge_runs(inner, [](const TaggedAxis& outer, const TaggedAxis& last) { return continues_axis(outer.tag, last); });
}

// Axes of size 0 stay, unlike in squeeze_axes, so an empty shape remains empty: sizes [4, 1, 0]
// become [4, 0].
std::vector<TaggedAxis> TaggedShape::non_unit_axes() const {
  std::vector<TaggedAxis> axes;
  std::copy_if(inner.begin(), inner.end(), std::back_inserter(axes),
               [](const TaggedAxis& axis) { return axis.size != 1; });
  return axes;
}

fmt::appender format_display(fmt::appender out, const TaggedShape& shape) {
  return fmt::format_to(out, "[{}]", fmt::join(shape.inner, ", "));
}

bool debug_fmt(base::DebugWriter& writer, const TaggedShape& shape) { return base::render_debug(writer, shape.inner); }

DynamicTaggedShape DynamicTaggedShape::from(const UnlabeledShape& shape) {
  DynamicTaggedShape dynamic;
  for (uint64_t k = 0; k < shape.sizes.size(); ++k) {
    // The label comes from the axis position counted from the outermost, so sizes [4, 2] get the
    // labels of positions 0 and 1, each with stride 1.
    dynamic.inner.push_back({AxisTag::label_stride(axis_position_label(k), 1), SymExpr::from_size(shape.sizes[k])});
  }
  return dynamic;
}

DynamicTaggedShape DynamicTaggedShape::from(const DynamicUnlabeledShape& shape) {
  DynamicTaggedShape dynamic;
  for (uint64_t k = 0; k < shape.sizes.size(); ++k) {
    dynamic.inner.push_back({AxisTag::label_stride(axis_position_label(k), 1), shape.sizes[k]});
  }
  return dynamic;
}

DynamicTaggedShape DynamicTaggedShape::from(const TaggedShape& shape) {
  DynamicTaggedShape dynamic;
  for (const TaggedAxis& axis : shape.inner) dynamic.inner.push_back(axis.to_dynamic());
  return dynamic;
}

fmt::appender format_display(fmt::appender out, const DynamicTaggedShape& shape) {
  return fmt::format_to(out, "Dynamic[{}]", fmt::join(shape.inner, ", "));
}

bool debug_fmt(base::DebugWriter& writer, const DynamicTaggedShape& shape) {
  return base::render_debug(writer, shape.inner);
}

// Reads the configuration on each call, so the result follows the device configured at that
// moment.
std::vector<TaggedAxis> cluster_axis_list(bool broadcast) {
  return grid_axis_list(npu_config::global_config().num_clusters, broadcast);
}

std::vector<TaggedAxis> chip_axis_list(bool broadcast) {
  return grid_axis_list(npu_config::global_config().num_chips, broadcast);
}

}  // namespace npu_ir_common
