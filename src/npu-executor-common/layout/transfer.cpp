// Unpack and the DRAM transfers: the input's elements written into a fresh buffer of the
// output's layout.
#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

base::Result<IrBuffer, base::Report> calculate_unpack(const npu_ir::op::Unpack& unpack,
                                                      const npu_ir_common::TensorLikeMap& tensors) {
  TensorLike destination = *VL_TRY(tensors.get(unpack.output));
  const uint64_t bytes = VL_TRY(destination.shape.size_in_bytes(destination.element_type));
  VL_TRY(destination.set_buffer(IrBuffer::allocate(bytes)));
  const TensorLike* input = VL_TRY(tensors.get(unpack.input));
  // The elements are copied as they are stored: no conversion between kinds or quantizations.
  if (!(input->element_type == destination.element_type)) {
    return base::unexpected(base::Report("element types of source and destination should be same"));
  }
  // The input lands at the origin: it must fit inside the output, axis by axis.
  const std::vector<uint64_t> from = input->shape.to_sizes();
  const std::vector<uint64_t> to = destination.shape.to_sizes();
  bool fits = from.size() == to.size();
  for (size_t axis = 0; fits && axis < from.size(); ++axis) fits = from[axis] <= to[axis];
  if (!fits) {
    return base::unexpected(
        base::Report(fmt::format("cannot unpack sizes {:?} into {:?}", base::dbg(from), base::dbg(to))));
  }
  const std::vector<uint64_t> origin(from.size(), 0);
  if (npu_ir_common::is_packed_int4(input->element_type.kind())) {
    // Packed 4-bit values move a value a byte and are packed again.
    TensorLike decoded = std::move(destination).into_int4_decoded();
    VL_TRY(npu_ir_common::write_tensor_at(decoded, origin, TensorLike(*input).into_int4_decoded()));
    return std::move(decoded).into_int4().into_buffer();
  }
  VL_TRY(npu_ir_common::write_tensor_at(destination, origin, *input));
  return std::move(destination).into_buffer();
}

base::Result<IrBuffer, base::Report> calculate_dram_transfer(npu_ir_common::TensorIndex input,
                                                             npu_ir_common::TensorIndex output,
                                                             const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* source = VL_TRY(tensors.get(input));
  const TensorLike* target = VL_TRY(tensors.get(output));
  TensorLike destination = target->clone_without_buffer();
  const npu_ir_common::StridedShape layout = VL_TRY(source->shape.original_shape());
  VL_TRY(npu_ir_common::write_projected(destination, layout, source->buffer));
  return std::move(destination).into_buffer();
}

}  // namespace npu_executor_common
