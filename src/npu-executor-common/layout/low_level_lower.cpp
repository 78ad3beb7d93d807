/*
 * Moves tensor data between a logical strided layout and a projection or multi-part placement, in
 * either direction. Both entry points fetch the two tensors through `look_up` and return the
 * input's buffer at once when the shapes are equal. Only after that does `require_lowered` check
 * the placed side, which is the output when lowering and the input when unlowering.
 */
#include "npu-executor-common/layout/low_level_lower.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/element/element_kind.h"

namespace npu_executor_common {

using npu_ir_common::IrBuffer;
using npu_ir_common::Shape;
using npu_ir_common::ShapeKind;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;

namespace {

// Another kind panics instead of returning a `base::Report`, so callers cannot handle it through
// the result.
void require_lowered(const Shape& shape) {
  if (shape.kind() != ShapeKind::ProjectionShape && shape.kind() != ShapeKind::MultiShape) {
    base::panic_not_implemented(fmt::format("lowered layout of {:?}", shape));
  }
}

struct Sides {
  const TensorLike* input;
  const TensorLike* output;
};

// The input is looked up first, so its error is the one reported when both are missing. The
// pointers are borrowed.
base::Result<Sides, base::Report> look_up(TensorIndex input, TensorIndex output, const TensorLikeMap& tensors) {
  const TensorLike* in = VL_TRY(tensors.get(input));
  const TensorLike* out = VL_TRY(tensors.get(output));
  return Sides{in, out};
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_low_level_lower(TensorIndex input, TensorIndex output,
                                                               const TensorLikeMap& tensors) {
  const Sides sides = VL_TRY(look_up(input, output, tensors));
  if (sides.input->shape == sides.output->shape) return sides.input->buffer;
  require_lowered(sides.output->shape);
  // Destination and source are both decoded, so an element takes the same space on either side of
  // `write_projected`.
  TensorLike lowered = sides.output->clone_without_buffer().into_int4_decoded();
  const npu_ir_common::StridedShape logical = VL_TRY(sides.input->shape.original_shape());
  const TensorLike source = TensorLike(*sides.input).into_int4_decoded();
  VL_TRY(npu_ir_common::write_projected(lowered, logical, source.buffer));
  return std::move(lowered).into_int4().buffer;
}

base::Result<IrBuffer, base::Report> calculate_low_level_unlower(TensorIndex input, TensorIndex output,
                                                                 const LabelLimits& limits,
                                                                 const TensorLikeMap& tensors) {
  const Sides sides = VL_TRY(look_up(input, output, tensors));
  if (sides.input->shape == sides.output->shape) return sides.input->buffer;
  require_lowered(sides.input->shape);
  const npu_ir_common::StridedShape logical = VL_TRY(sides.output->shape.original_shape());
  // Equal shapes have returned by now, so packed data is refused only when it would have to be
  // moved.
  if (npu_ir_common::is_packed_int4(sides.input->element_type.kind())) {
    return base::unexpected(
        base::Report(fmt::format("cannot unlower packed 4-bit elements of {:?}", sides.input->element_type)));
  }
  std::vector<npu_ir_common::LabelLimit> pins;
  pins.reserve(limits.size());
  for (const auto& [label, limit] : limits) pins.push_back({std::string(label.text()), limit});
  TensorLike unlowered = *sides.input;
  IrBuffer data = VL_TRY(npu_ir_common::gather_into_layout(unlowered, logical, pins));
  // The logical shape goes in before the buffer, so `set_buffer` sees the new layout. `unlowered`
  // is then dropped; this step matters only for the error it can return.
  unlowered.shape = logical;
  VL_TRY(unlowered.set_buffer(data));
  return data;
}

}  // namespace npu_executor_common
