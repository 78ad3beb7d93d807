/*
 * Looks up axes in five-part buffer shapes, builds such a shape around three given parts, and
 * gives a shape explicit strides. Building and striding both rely on the fixed order of the parts,
 * and both return failures of the shape library as errors, while a wrong number of strides panics.
 */
#include "npu-executor-common/executor/buffer_shape_ops.h"

#include <fmt/format.h>

#include <string>

#include "base/panic.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_executor_common {

using npu_ir_common::BufferShape;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;

const TaggedAxis* axis_with_tag(const BufferShape& shape, const npu_ir_common::AxisTag& tag) {
  for (const TaggedAxis* axis : shape.all_axes()) {
    if (axis->tag == tag) return axis;
  }
  return nullptr;
}

base::Result<BufferShape, base::Report> buffer_shape_from_config_and_parts(TaggedShape partitioning_shape,
                                                                           TaggedShape in_slice_shape,
                                                                           TaggedShape tail_shape,
                                                                           uint64_t tail_shape_alignment) {
  BufferShape shape{TaggedShape{npu_ir_common::chip_axis_list(false)},
                    TaggedShape{npu_ir_common::cluster_axis_list(false)},
                    std::move(partitioning_shape),
                    std::move(in_slice_shape),
                    std::move(tail_shape),
                    tail_shape_alignment};
  // The parts were moved into the shape above, so the error text has to be formatted from the
  // shape and not from the parameters.
  if (auto valid = shape.validate_against_global_config(); !valid) {
    return base::unexpected(std::move(valid).error().context(fmt::format("{}", shape)));
  }
  return shape;
}

base::Result<npu_ir_common::BufferStridedShape, base::Report> buffer_strided_shape_with_strides(
    const BufferShape& shape, std::vector<int64_t> strides) {
  // The loop below reads strides without a bounds check and depends on this one.
  if (strides.size() != shape.ndim()) {
    base::panic_assert_eq_failed(std::to_string(strides.size()), std::to_string(shape.ndim()), "one stride per axis");
  }
  npu_ir_common::BufferStridedShape strided;
  const auto from = shape.parts();
  // Must list the parts in the order of shape.parts(), since the two arrays are paired by index.
  const std::array<npu_ir_common::StridedAxes*, 5> to{&strided.chip_shape, &strided.cluster_shape,
                                                      &strided.partitioning_shape, &strided.in_slice_shape,
                                                      &strided.tail_shape};
  size_t next = 0;
  for (size_t part = 0; part < from.size(); ++part) {
    *to[part] = VL_TRY(from[part]->to_strided_shape());
    // The counter is not reset between parts: with 0, 1, 2, 1 and 2 axes, the parts take strides
    // none, 0, 1 to 2, 3, and 4 to 5.
    for (npu_ir_common::StridedAxis& axis : to[part]->axes) axis.stride = strides[next++];
  }
  // The alignment belongs to no single part, so the loop does not carry it over.
  strided.tail_shape_alignment = shape.tail_shape_alignment;
  return strided;
}

}  // namespace npu_executor_common
