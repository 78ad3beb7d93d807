// The plain shape kinds made from the shape enumeration and from multi-part shapes.
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_ir_common {

namespace {

// The axes of the one class of `value`, each converted by `convert` (which may fail).
template <class Axis, class Convert>
base::Result<std::vector<Axis>, base::Report> single_class_axes(const MultiShape& value, Convert convert) {
  const std::size_t classes = value.shape.size();
  if (classes != 1) {
    return base::unexpected(base::Report(fmt::format("value.shape.keys().len() ({}) != 1 (1)", classes)));
  }
  std::vector<Axis> axes;
  for (const MultiShapeAxis& axis : value.shape.entries().front().axes) axes.push_back(VL_TRY(convert(axis)));
  return axes;
}

}  // namespace

base::Result<TaggedShape, base::Report> TaggedShape::try_from_multi_shape(MultiShape value) {
  // A symbolic volume read from a model is an error here, not a broken invariant.
  const auto tagged = [](const MultiShapeAxis& axis) -> base::Result<TaggedAxis, base::Report> {
    VL_TRY(axis.volume_expr().to_constant());
    return axis.to_tagged_axis();
  };
  return TaggedShape{VL_TRY(single_class_axes<TaggedAxis>(value, tagged))};
}

base::Result<DynamicTaggedShape, base::Report> DynamicTaggedShape::try_from_multi_shape(MultiShape value) {
  return DynamicTaggedShape{VL_TRY(single_class_axes<DynamicTaggedAxis>(
      value, [](const MultiShapeAxis& axis) -> base::Result<DynamicTaggedAxis, base::Report> {
        return axis.to_dynamic_tagged_axis();
      }))};
}

base::Result<DynamicTaggedShape, base::Report> DynamicTaggedShape::try_from_shape(const Shape& shape) {
  auto axes = shape.to_dynamic_tagged_shape();
  if (!axes) return base::unexpected(base::Report(fmt::format("cannot convert into OriginalShape from {:?}", shape)));
  return DynamicTaggedShape{std::move(*axes)};
}

base::Result<DramShape, base::Report> DramShape::from_shape(const Shape& shape) {
  if (const DramShape* dram = shape.get_if<DramShape>()) return *dram;
  if (const SplitDramShape* split = shape.get_if<SplitDramShape>()) {
    StridedShape intra{split->split.axes, 0};
    const std::vector<StridedAxis>& per_chip = split->inner.intra_chip_axes.axes;
    intra.axes.insert(intra.axes.end(), per_chip.begin(), per_chip.end());
    // Split DRAM shapes come from model files: a layout that runs backwards is refused, not a stop.
    VL_TRY(intra.check_non_negative_strides());
    return DramShape{split->inner.inter_chip_axes, std::move(intra)};
  }
  return from_original_shape(VL_TRY(shape.to_original_shape()).to_signed());
}

}  // namespace npu_ir_common
