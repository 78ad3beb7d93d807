// ClusterSwap: the two halves of the cluster axis exchanged, as the concatenation of the second
// cluster's data and the first's.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "npu-executor-common/kernels/concatenation.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_reshape_layout.h"
#include "npu-ir-common/access/tensor_slice.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_cluster_swap(
    const npu_ir::op::ClusterSwap& swap, const npu_ir_common::TensorLikeMap& tensors) {
  using npu_ir_common::TensorLike;
  TensorLike source = *VL_TRY(tensors.get(swap.input));
  const TensorLike* output = VL_TRY(tensors.get(swap.output));
  VL_TRY(npu_ir_common::reshape(source, output->shape));
  const auto axis = static_cast<uint8_t>(source.shape.cluster_outermost_index());
  // Without cluster axes the position would name the first partitioning axis.
  if (axis >= source.shape.partitioning_outermost_index()) {
    return base::unexpected(base::Report(fmt::format("{} has no cluster axis to swap", source.shape)));
  }
  std::array<TensorLike, 2> halves = {source, std::move(source)};
  for (uint64_t k = 0; k < 2; ++k) {
    // halves[0] takes cluster 1, halves[1] cluster 0.
    const npu_ir_common::SliceEntry entry{axis, 1 - k, 1, 1};
    VL_TRY(npu_ir_common::slice(halves[k], std::span(&entry, 1)));
  }
  TensorLike swapped = VL_TRY(calculate_concatenation(halves, output->shape, output->element_type, axis));
  return std::move(swapped).into_buffer();
}

}  // namespace npu_executor_common
