#include "npu-ir/tu_commands/local_vector_reduce_tree.h"

#include "npu-config/global_config.h"

namespace npu_ir {

base::Result<npu_ir_common::BufferShape, base::Report> LocalVectorReduceTree::output_shape() const {
  npu_ir_common::BufferShape shape = input_shape;
  if (fxp_shift_rounding_mode) return shape;
  if (group_size == 0) return base::unexpected(base::Report("a local vector reduce tree's group_size is 0"));
  shape.in_slice_shape.inner.clear();
  if (acc_groups) shape.in_slice_shape.inner.push_back({npu_ir_common::AxisTag(), *acc_groups});
  // Config::validate keeps the width at 2 or more, so the default group is never empty.
  const uint64_t half_width = npu_config::global_config().ve_max_access_width / 2;
  shape.tail_shape.inner = {{npu_ir_common::AxisTag(), half_width / group_size.value_or(half_width)}};
  return shape;
}

}  // namespace npu_ir
