/*
 * Assembles a buffer shape from the caller's partitioning, in-slice and tail parts plus generated
 * chip and cluster axes, and returns it only if the global configuration accepts it.
 */
#include "npu-ir/tu_commands/configured_buffer_shape.h"

#include <utility>

namespace npu_ir {

base::Result<npu_ir_common::BufferShape, base::Report> configured_buffer_shape(npu_ir_common::TaggedShape partitioning,
                                                                               npu_ir_common::TaggedShape in_slice,
                                                                               npu_ir_common::TaggedShape tail,
                                                                               uint64_t tail_alignment) {
  npu_ir_common::BufferShape shape;
  shape.chip_shape.inner = npu_ir_common::chip_axis_list(false);
  shape.cluster_shape.inner = npu_ir_common::cluster_axis_list(false);
  shape.partitioning_shape = std::move(partitioning);
  shape.in_slice_shape = std::move(in_slice);
  shape.tail_shape = std::move(tail);
  shape.tail_shape_alignment = tail_alignment;
  // Runs last because it judges the complete shape; on failure the caller gets the report and no
  // shape.
  VL_TRY(shape.validate_against_global_config());
  return shape;
}

}  // namespace npu_ir
