// TacticRestride and LowLevelRestride: the data in the output's strided layout; the
// repartitions: the data in the output's placement.
#include <type_traits>
#include <utility>

#include "base/panic.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/access/tensor_reshape_layout.h"
#include "npu-ir-common/access/tensor_window.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::StridedShape;
using npu_ir_common::TensorLike;

bool is_unlabeled(const TensorLike& tensor) { return tensor.shape.get_if<npu_ir_common::UnlabeledShape>() != nullptr; }

// Shared by both restride operators. The block under `if constexpr` exists only for
// TacticRestride; LowLevelRestride goes from the equality test straight to the strided view.
template <class Restride>
base::Result<IrBuffer, base::Report> restride(const Restride& op, const npu_ir_common::TensorLikeMap& tensors) {
  // Copies of the map's tensors, since the steps below change them or move their buffers out.
  TensorLike source = *VL_TRY(tensors.get(op.input));
  TensorLike destination = *VL_TRY(tensors.get(op.output));
  const StridedShape from = VL_TRY(source.shape.original_shape());
  StridedShape to = VL_TRY(destination.shape.original_shape());
  // Equal layouts need no rearranging, whatever the shape kinds, so this also returns ahead of the
  // panic below.
  if (from == to) return std::move(source).into_buffer();
  if constexpr (std::is_same_v<Restride, npu_ir::op::TacticRestride>) {
    const bool unlabeled_in = is_unlabeled(source);
    const bool unlabeled_out = is_unlabeled(destination);
    // Past this check at least one side is unlabeled, which leaves three cases: only the output,
    // only the input, or both.
    if (!unlabeled_in && !unlabeled_out) {
      base::panic_unreachable("This case should have been filtered out at the TacticRestride verify");
    }
    // Only the output is unlabeled: the values are collected from the input's placement in the
    // order `to` describes.
    if (!unlabeled_in) {
      IrBuffer read = VL_TRY(npu_ir_common::gather_into_layout(source, to));
      VL_TRY(destination.set_buffer(std::move(read)));
      return std::move(destination).into_buffer();
    }
    // Only the input is unlabeled: its buffer is read by `from` and written into the output's
    // placement.
    if (!unlabeled_out) {
      VL_TRY(npu_ir_common::write_projected(destination, from, source.buffer));
      return std::move(destination).into_buffer();
    }
  }
  // Reached by LowLevelRestride, and by TacticRestride when both sides are unlabeled. No placement
  // is involved, so the source itself is viewed through the new strides and its buffer returned.
  VL_TRY(npu_ir_common::view_as_strided(source, std::move(to)));
  return std::move(source).into_buffer();
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_restride(const npu_ir::op::TacticRestride& op,
                                                        const npu_ir_common::TensorLikeMap& tensors) {
  return restride(op, tensors);
}

base::Result<IrBuffer, base::Report> calculate_restride(const npu_ir::op::LowLevelRestride& op,
                                                        const npu_ir_common::TensorLikeMap& tensors) {
  return restride(op, tensors);
}

// Takes tensor indices instead of an operator, so it is tied to no operator type. Of the output
// tensor only the shape is used; its data and element type play no part.
base::Result<IrBuffer, base::Report> calculate_repartition(npu_ir_common::TensorIndex input,
                                                           npu_ir_common::TensorIndex output,
                                                           const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike source = *VL_TRY(tensors.get(input));
  const TensorLike* target = VL_TRY(tensors.get(output));
  VL_TRY(npu_ir_common::reshape(source, target->shape));
  return std::move(source).into_buffer();
}

}  // namespace npu_executor_common
