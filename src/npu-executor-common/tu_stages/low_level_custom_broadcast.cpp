/*
 * Runs a broadcast as a fetch followed by a commit. The input layout is recut so that its tail
 * fits the fetch granule, the fetch network replicates the data, and the commit unit writes the
 * resulting stream into a new buffer in the output's layout. The axis map made while packing the
 * tail has to be applied to the stream before the commit unit is built. Packed 4-bit tensors are
 * decoded on entry and the result is packed again at the end.
 */
#include "npu-executor-common/tu_stages/low_level_custom_broadcast.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/routines/alignment.h"
#include "npu-executor-common/tu_stages/commit_unit.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/tu_commands/custom_broadcast.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_executor_common {

using npu_ir_common::BufferShape;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

base::Result<std::pair<BufferShape, npu_ir_common::Packing>, base::Report> custom_broadcast_input(BufferShape shape,
                                                                                                  uint64_t granule) {
  const uint64_t tail = VL_TRY(shape.aligned_tail_volume());
  // A tail of 48 with a granule of 32 aligns to 64, and gcd(64, 48) = 16 gives pieces of 16 and an
  // outer axis of 3. A tail of 8 aligns to 32 and stays whole as one piece of 8.
  const uint64_t piece = std::gcd(align_up(tail, granule), tail);
  // Has to precede the back() call below, which is undefined on an empty vector.
  if (shape.tail_shape.inner.empty()) base::panic_index_out_of_bounds("0", "0");
  npu_ir_common::Packing packing = VL_TRY(shape.pack_tail());
  npu_ir_common::TaggedAxis& packed = shape.tail_shape.inner.back();
  // The split changes the tail axis in place through the reference, leaving the inner piece there
  // and returning the outer part.
  const npu_ir_common::TaggedAxis outer = packed.split_inner_ceil(piece);
  if (outer.size != 1) shape.in_slice_shape.inner.push_back(outer);
  // The tail now spans a single piece, so a larger alignment would pad every piece: with the
  // 48-element tail above it drops to at most 16.
  shape.tail_shape_alignment = std::min(shape.tail_shape_alignment, piece);
  return std::pair{std::move(shape), std::move(packing)};
}

base::Result<IrBuffer, base::Report> calculate_low_level_custom_broadcast(npu_ir_common::TensorIndex input_index,
                                                                          npu_ir_common::TensorIndex output_index,
                                                                          const npu_ir_common::TensorLikeMap& tensors) {
  // Works on a copy, so decoding leaves the tensor in the map as it was.
  TensorLike input = TensorLike(*VL_TRY(tensors.get(input_index))).into_int4_decoded();
  // Only the layout and element type of this tensor are used; its present contents play no part in
  // the result.
  const TensorLike* given_output = VL_TRY(tensors.get(output_index));
  // Recorded before decoding, which replaces the packed element type that the last step needs to
  // know about.
  const bool packed = npu_ir_common::is_packed_int4(given_output->element_type.kind());
  TensorLike output = given_output->clone_without_buffer().into_int4_decoded();
  const BufferShape input_shape = VL_TRY(input.shape.to_buffer_shape());
  const BufferShape output_shape = VL_TRY(output.shape.to_buffer_shape());
  const npu_ir_common::BroadcastKind kind = VL_TRY(npu_ir::find_custom_broadcast(input_shape, output_shape));
  // The fetch granule and the piece of the tail it moves whole.
  const uint64_t granule =
      input.element_type.storage_elements_in_bytes(npu_config::global_config().fetch_network_width);
  // Zero means the network width holds not even one element, and the tail could not be aligned to
  // it.
  if (granule == 0) base::panic_assertion_failed("alignment != 0");
  auto [fetched_shape, packing] = VL_TRY(custom_broadcast_input(input_shape, granule));
  const npu_ir::FetchNetwork network =
      VL_TRY(npu_ir::make_fetch_network(fetched_shape, input.element_type, kind, 1, false, nullptr));
  const TensorLike fetched = VL_TRY(calculate_fetch_network(network, input.buffer)).into_int4_decoded();
  npu_ir_common::MultiShape stream = network.output_shape;
  // The stream still names the packed tail axis, while the output shape uses the original axes.
  // Mapping comes before normalisation so that the in-slice part is normalised in its final axes.
  stream.update_axes_from_map(packing.map);
  VL_TRY(stream.normalize_class(npu_ir_common::AxisClass::InSlice));
  const npu_ir::CommitUnit unit =
      VL_TRY(npu_ir::CommitUnit::build(std::move(stream), output_shape, output.element_type, {}));
  // Sized for the decoded element type, since the commit writes decoded values; packing follows
  // only once all of them are in place.
  output.buffer = IrBuffer::allocate(VL_TRY(output.shape.calculation_size_in_bytes(output.element_type)));
  VL_TRY(calculate_commit_unit(unit, fetched.buffer, output.buffer));
  if (packed) output = std::move(output).into_int4();
  return std::move(output).into_buffer();
}

}  // namespace npu_executor_common
