/*
 * Folds the group axis of a labelled shape into its channels, and gives a labelled shape dense
 * strides. Both methods walk the label-to-size map, whose iteration order is the axis order, and
 * leave this shape untouched: they return a new shape, or a report when a product overflows or the
 * layout does not fit.
 */
#include "npu-ir-common/shape/labeled_shape.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"

namespace npu_ir_common {

base::Result<LabeledShape, base::Report> LabeledShape::into_implicit_groups_shape() const {
  const LabelSizeMap& sizes = axis_size_map.inner;
  const std::optional<uint64_t> channels = sizes.find(AxisLabel::Channel);
  if (!channels) {
    return base::unexpected(base::Report(fmt::format("axis {} does not exist.", AxisLabel::Channel)));
  }
  const std::optional<uint64_t> groups = sizes.find(AxisLabel::Group);
  // A shape without a group counts as one group and keeps its channel count; 4 groups of 8
  // channels give 32.
  const std::optional<uint64_t> folded_channels = base::checked_mul(groups.value_or(1), *channels);
  if (!folded_channels) {
    return base::unexpected(base::Report(fmt::format("the channels of {:?} overflow when the groups fold in", *this)));
  }
  LabelSizeMap folded;
  for (const auto& [label, size] : sizes) {
    if (label != AxisLabel::Group)
      folded.insert_or_assign(label, label == AxisLabel::Channel ? *folded_channels : size);
  }
  const std::array<std::pair<const AxisLabelSet*, const AxisLabelSet*>, 3> relayouts = {{
      {&layout_nhgcw(), &layout_nhcw()},
      {&layout_nhwgc(), &layout_nhwc()},
      {&layout_ngchw(), &layout_nchw()},
  }};
  const AxisLabelSet order = axis_size_map.labels();
  for (const auto& [grouped, plain] : relayouts) {
    if (order != *grouped) continue;
    LabelSizeMap relaid;
    // Insertion order sets the new axis order, so the labels go in as the plain layout lists them,
    // not as `folded` holds them.
    for (const AxisLabel label : *plain) relaid.insert_or_assign(label, *folded.find(label));
    return LabeledShape{{std::move(relaid)}};
  }
  // A group that gets here matched none of the three layouts, and is refused even when its size is
  // 1.
  if (groups) {
    return base::unexpected(base::Report(fmt::format("{:?} is not supported into_implicit_groups_shape", *this)));
  }
  return LabeledShape{{std::move(folded)}};
}

base::Result<StridedShape, base::Report> LabeledShape::contiguous_strided() const {
  std::vector<uint64_t> sizes;
  for (const auto& [label, size] : axis_size_map.inner) sizes.push_back(size);
  // The sizes were gathered in map order, so stride i belongs to the i-th label when the labels
  // are attached below.
  StridedAxes dense = VL_TRY(StridedAxes::from_sizes(sizes));
  return StridedShape::from_signed(VL_TRY(std::move(dense).with_axis_labels(axis_size_map.inner)));
}

}  // namespace npu_ir_common
