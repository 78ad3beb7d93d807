// Multi-part shapes and strided layouts of the DRAM and strided shape kinds.
#include <variant>

#include <fmt/format.h>

#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_list_rules.h"
#include "npu-ir-common/shape/multi/stream_pack_options.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

base::Result<MultiShape, base::Report> DramShape::to_multi_shape() const {
  MultiShape shape = VL_TRY(MultiShape::from_strided(intra_chip_axes));
  for (const TaggedAxis& axis : inter_chip_axes.inner) {
    if (std::holds_alternative<LabelSymbolicStrideTag>(axis.tag) || axis.tag.integer_stride() == uint64_t{0}) {
      return base::unexpected(
          base::Report(fmt::format("the inter-chip axis {} of {} has no integer label stride", axis, *this)));
    }
  }
  std::vector<MultiShapeAxis> chips = multi_shape_axes_with_origin(inter_chip_axes.inner, AnonymKind::Chip, 0);
  VL_TRY(shape.set_class_axes(0, AxisClass::Chip, std::move(chips), nullptr));
  return shape;
}

base::Result<StridedShape, base::Report> StridedShape::from_stream_pack(const MultiShape& stream,
                                                                        const MultiShape& target) {
  const StreamPackOptions options = VL_TRY(target.project_axes(stream, false, 1, false));
  StridedAxes packed = VL_TRY(MultiShape::stream_pack(target, stream, options));
  if (packed.base < 0) {
    return base::unexpected(
        base::Report(fmt::format("the stream {} lies in {} at the negative offset {}", stream, target, packed.base)));
  }
  return StridedShape{std::move(packed.axes), packed.base};
}

}  // namespace npu_ir_common
