// Bringing several shapes to a common refinement of their labelled axes: every axis of a label
// is cut at every boundary that any of the shapes has for that label, so that the shapes can
// then be compared or walked axis by axis (one axis labelled C of 64 elements becomes (C_8=8,
// C_1=8) beside a shape that splits C that way).
//
// A tagged axis of a labelled tag spans, along the full axis its label names, the steps from
// its tag stride (1 for Label and LabelSymbolicStride) to its tag stride times its size: its
// two boundary points.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"

namespace npu_ir_common {

// A shape seen through its tagged axes, which a refinement can cut.
class SplitAxes {
 public:
  virtual ~SplitAxes() = default;
  // The shape's tagged axes, in the shape's order.
  virtual std::vector<TaggedAxis> axes() const = 0;
  // Cuts the shape's axes by the refined axes (apply_split_to_axes, part by part).
  virtual base::Result<void, base::Report> apply_split(std::span<const TaggedAxis> refined) = 0;
};

// A list of tagged axes (a TaggedShape's) as a SplitAxes.
class TaggedAxesSplit final : public SplitAxes {
 public:
  explicit TaggedAxesSplit(std::vector<TaggedAxis>& axes) : axes_(axes) {}
  std::vector<TaggedAxis> axes() const override { return axes_; }
  base::Result<void, base::Report> apply_split(std::span<const TaggedAxis> refined) override;

 private:
  std::vector<TaggedAxis>& axes_;
};

// Cuts the shapes' labelled axes at the boundaries that any of them has. Axes that every shape
// has, unlabelled axes and the axes of the excluded labels are left as they are. Fails, before
// any shape changes, when the boundaries of a label do not nest (each dividing the next:
// "Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`") or when an
// axis has a boundary of 0 (a size or stride of 0).
base::Result<void, base::Report> split_common_axes(std::span<SplitAxes* const> shapes,
                                                   const std::set<std::string>& excluded_labels);

// The finest split of one label that its axes agree on: the points stride and stride * size
// of every labelled axis, sorted and freed of repeats, must each divide the next
// ("Condition failed: `points.iter().tuple_windows().all(|(a, b)| b % a == 0)`"); each pair of
// neighbouring points (a, b) gives the axis LabelStride {label, a} of size b / a. A point of 0
// (an axis of size or stride 0) is an error. An excluded label gives nothing.
base::Result<std::optional<std::vector<TaggedAxis>>, base::Report> common_label_split(
    const AxisTagLabel& label, std::span<const TaggedAxis> axes, const std::set<std::string>& excluded_labels);

// For each refined axis in order, the first axis of the list that it lies inside (both
// LabelStride of one label, nested boundaries) is replaced by the pieces outside and inside
// it that are longer than 1 and the refined axis itself (when longer than 1), innermost first.
void apply_split_to_axes(std::vector<TaggedAxis>& axes, std::span<const TaggedAxis> refined);

}  // namespace npu_ir_common
