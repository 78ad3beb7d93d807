// Lower and Unlower: data between a tensor's logical layout and its placement on the chip.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/access/tensor_window.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::ShapeKind;
using npu_ir_common::TensorLike;

bool is_packed(const TensorLike& tensor) { return npu_ir_common::is_packed_int4(tensor.element_type.kind()); }

// Two 4-bit values a byte, the first in the low half; an odd last value leaves the high half 0.
IrBuffer packed_pairs(const IrBuffer& values) {
  const std::span<const uint8_t> bytes = values.as_slice();
  // Rounded up, so 3 values take 2 bytes. The bytes must start at zero because the loop only ORs
  // bits in.
  std::vector<uint8_t> packed((bytes.size() + 1) / 2, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The mask drops the upper half of each value's byte, which would otherwise spill into its
    // neighbour: 0xFF counts as 0xF. Values 1, 2, 3 become 0x21, 0x03.
    packed[i / 2] = static_cast<uint8_t>(packed[i / 2] | ((bytes[i] & 0x0F) << (i % 2 == 0 ? 0 : 4)));
  }
  return IrBuffer::from_vec(std::move(packed));
}

}  // namespace

// The output's shape kind picks the routine that fills the destination, while the logical layout
// comes from the input's shape.
base::Result<IrBuffer, base::Report> calculate_lower(const npu_ir::op::Lower& lower,
                                                     const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* output = VL_TRY(tensors.get(lower.output));
  const ShapeKind kind = output->shape.kind();
  const bool projected = kind == ShapeKind::ProjectionShape;
  // Any other kind panics instead of returning an error, before the input is looked up.
  if (!projected && kind != ShapeKind::SplitShape && kind != ShapeKind::BufferShape) base::panic_not_implemented();
  // Starts from the output's shape without its data. Source and destination are both decoded, so
  // that 4-bit values are moved as whole bytes.
  TensorLike destination = output->clone_without_buffer().into_int4_decoded();
  const TensorLike* input = VL_TRY(tensors.get(lower.input));
  const TensorLike source = TensorLike(*input).into_int4_decoded();
  if (projected) {
    const npu_ir_common::StridedShape logical = VL_TRY(input->shape.to_original_shape());
    // This path takes just the offset of the logical layout; the other one passes the whole
    // layout.
    VL_TRY(npu_ir_common::read_from_projection(destination, source.buffer, static_cast<uint64_t>(logical.offset)));
  } else {
    const npu_ir_common::StridedShape logical = VL_TRY(input->shape.original_shape());
    VL_TRY(npu_ir_common::write_projected(destination, logical, source.buffer));
  }
  // Asks the output, not the destination, whose element type has been decoded by now.
  if (is_packed(*output)) destination = std::move(destination).into_int4();
  return std::move(destination).into_buffer();
}

// The opposite direction: values are gathered from the input's placement in the order of the
// output's logical layout.
base::Result<IrBuffer, base::Report> calculate_unlower(const npu_ir::op::Unlower& unlower,
                                                       const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(unlower.input));
  const TensorLike source = TensorLike(*input).into_int4_decoded();
  const ShapeKind kind = input->shape.kind();
  // MultiShape is accepted here, though calculate_lower panics on it.
  if (kind != ShapeKind::ProjectionShape && kind != ShapeKind::BufferShape && kind != ShapeKind::MultiShape &&
      kind != ShapeKind::SplitShape) {
    base::panic_not_implemented();
  }
  const TensorLike* output = VL_TRY(tensors.get(unlower.output));
  const npu_ir_common::StridedShape logical = VL_TRY(output->shape.original_shape());
  IrBuffer values = VL_TRY(npu_ir_common::gather_into_layout(source, logical));
  // The gathered values are a bare buffer without an element type, so they are packed by hand here
  // rather than through into_int4 as in calculate_lower.
  if (source.element_type.kind() == npu_ir_common::ElementKind::Int4Decoded) return packed_pairs(values);
  return values;
}

}  // namespace npu_executor_common
