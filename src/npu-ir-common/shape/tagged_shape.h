// The tagged shape kinds: a list of axes, each a tag and a size, outermost first, laid out row
// major. TaggedShape has integer sizes, DynamicTaggedShape symbolic ones. A TaggedShape is also
// the chip grid of a DramShape and each part of a BufferShape.
//
// Stored as {"inner": [...]}. A TaggedShape prints and renders as its axis list, [x_1=4, h=2];
// a DynamicTaggedShape prints as Dynamic[h=(2 * n)] and renders as its axis list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/unlabeled_shape.h"

namespace npu_ir_common {

class Shape;
struct MultiShape;

struct TaggedShape {
  std::vector<TaggedAxis> inner;

  // Dense row-major strides with the axes' tags, base 0 (an error when they overflow the
  // signed range), as the uniform strided form and as a StridedShape.
  base::Result<StridedAxes, base::Report> to_strided_shape() const;
  base::Result<StridedShape, base::Report> contiguous_strided() const;
  // The sizes, their dense strides and the offset 0.
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> sizes_and_strides() const;

  // Replaces each run of adjacent axes that continue each other (continues_axis: two Labels
  // of one text, two LabelStrides of one label whose outer stride steps over the inner axis,
  // or equal tags) by one axis that keeps the inner tag and takes the product of the sizes.
  // A product beyond 64 bits is not formed.
  void merge_adjacent_axes();
  // The same, never merging an axis whose tag equals `keep`.
  void merge_adjacent_axes_except(const std::optional<AxisTag>& keep);
  // Merges each axis into the axis inside it when it continues that axis (continues_axis
  // alone): unlike merge_adjacent_axes, two equal LabelStride tags merge only when the outer
  // steps over the inner axis, since otherwise both walk the same label positions. The inner
  // tag is kept; a product beyond 64 bits is not formed.
  void merge_label_axes();
  // The axes without those of size 1, in order.
  std::vector<TaggedAxis> non_unit_axes() const;

  // Splits the axis at `position` (n elements) into an outer axis of n / inner elements,
  // inserted before it, and itself with `inner` elements, the tags split by split_outer_inner:
  // "split (axis_index: {}, inner_size: {}) is not valid on shape({})" when there is no such
  // axis or `inner` does not divide n, the shape unchanged. An inner size of 0 is a broken
  // invariant.
  base::Result<void, base::Report> split(std::size_t position, uint64_t inner_size);
  // The size of the first axis tagged `tag` divided by `divisor`, rounded up. No such axis and
  // a divisor of 0 are broken invariants.
  void div_ceil_axis(const AxisTag& tag, uint64_t divisor);
  // The same for a tag and a divisor that come from input: "tag({}) not found in {}" and
  // "axis {} of {} divided by 0", the shape unchanged.
  base::Result<void, base::Report> try_div_ceil_axis(const AxisTag& tag, uint64_t divisor);

  // The axes of a multi-part shape of one class, each its representative tag and its volume:
  // "value.shape.keys().len() ({}) != 1 (1)" for another number of classes, "SymExpr is not a
  // constant" for a symbolic volume.
  static base::Result<TaggedShape, base::Report> try_from_multi_shape(MultiShape value);

  friend bool operator==(const TaggedShape&, const TaggedShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const TaggedShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const TaggedShape& shape);
};
VL_RECORD(TaggedShape, "TaggedShape", inner)

struct DynamicTaggedShape {
  std::vector<DynamicTaggedAxis> inner;

  // The dynamic tagged axes of the other plain kinds: sizes as constants (an unlabeled axis
  // tagged LabelStride {its position, 1}), symbolic sizes copied.
  static DynamicTaggedShape from(const UnlabeledShape& shape);
  static DynamicTaggedShape from(const DynamicUnlabeledShape& shape);
  static DynamicTaggedShape from(const TaggedShape& shape);
  // The same over the kinds of a shape: "cannot convert into OriginalShape from {:?}" for the
  // kinds other than these four.
  static base::Result<DynamicTaggedShape, base::Report> try_from_shape(const Shape& shape);
  // As TaggedShape::try_from_multi_shape, the volumes symbolic.
  static base::Result<DynamicTaggedShape, base::Report> try_from_multi_shape(MultiShape value);

  // The size of the first axis tagged `tag` becomes its symbolic ceiling quotient by
  // `divisor` (two constants give a constant): "tag({}) not found in {}" and "axis {} of {}
  // divided by 0" for the constant 0, the shape unchanged.
  base::Result<void, base::Report> div_axis_ceil(const AxisTag& tag, SymExpr divisor);

  friend bool operator==(const DynamicTaggedShape&, const DynamicTaggedShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const DynamicTaggedShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const DynamicTaggedShape& shape);
};
VL_RECORD(DynamicTaggedShape, "DynamicTaggedShape", inner)

// The cluster (chip) part of a buffer layout on the configured device: empty for a single
// cluster (chip), else one axis of their number tagged Broadcast, or Dummy when not
// `broadcast`.
std::vector<TaggedAxis> cluster_axis_list(bool broadcast);
std::vector<TaggedAxis> chip_axis_list(bool broadcast);

}  // namespace npu_ir_common
