// Reshape: the input's elements in the output's shape; LowLevelReshape: slices re-sized.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/nd_array.h"
#include "base/panic.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-executor-common/routines/layout_routines.h"
#include "npu-ir-common/access/tensor_read.h"
#include "npu-ir-common/access/tensor_relayout.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::StridedShape;
using npu_ir_common::TensorLike;

bool is_strided(const TensorLike& tensor) { return tensor.shape.get_if<StridedShape>() != nullptr; }

// The input's elements, one host scalar each (a 4-bit value a byte), dense in row-major order.
base::Result<IrBuffer, base::Report> dense_elements(const TensorLike& input) {
  return npu_ir_common::visit_element_type(input.element_type.kind(),
                                           [&]<class T>(std::type_identity<T>) -> base::Result<IrBuffer, base::Report> {
                                             base::NdArray<T> values = VL_TRY(npu_ir_common::read_array<T>(input));
                                             return IrBuffer::from_vec(std::move(values).into_elements());
                                           });
}

struct Slices {
  uint64_t bytes;  // of one slice
  uint64_t count;
};

// The tensor's data cut into slices of its in-slice volume.
base::Result<Slices, base::Report> slices_of(const TensorLike& tensor) {
  const std::optional<uint64_t> volume = VL_TRY(tensor.shape.in_slice_volume());
  if (!volume) base::panic(fmt::format("{} has no in-slice volume", tensor.shape));
  const uint64_t bytes =
      VL_TRY(npu_ir_common::element_bytes(tensor.element_type, *volume, npu_ir_common::ByteCount::Calculation));
  if (bytes == 0) base::panic_divide_by_zero();
  const uint64_t size = VL_TRY(tensor.shape.size_in_bytes(tensor.element_type));
  if (size % bytes != 0) return base::unexpected(base::Report("tensor size should be a multiple of its slice size"));
  return Slices{bytes, size / bytes};
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_low_level_reshape(const npu_ir::op::LowLevelReshape& reshape,
                                                                 const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(reshape.input));
  const TensorLike* output = VL_TRY(tensors.get(reshape.output));
  const Slices from = VL_TRY(slices_of(*input));
  const Slices to = VL_TRY(slices_of(*output));
  if (from.count != to.count) {
    return base::unexpected(base::Report(fmt::format(
        "input size / input slice size ({}) != output size / output slice size ({})", from.count, to.count)));
  }
  if (from.bytes == to.bytes) return input->buffer;
  // Each input slice becomes an output slice: cut to its size, or padded with zero bytes; slices
  // the input's data does not reach are zeros.
  const std::span<const uint8_t> data = input->buffer.as_slice();
  std::vector<uint8_t> resized =
      repad_slices(data.first(std::min<uint64_t>(data.size(), from.bytes * from.count)), from.bytes, to.bytes);
  resized.resize(to.bytes * to.count);
  return IrBuffer::from_vec(std::move(resized));
}

base::Result<IrBuffer, base::Report> calculate_reshape(const npu_ir::op::Reshape& reshape,
                                                       const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(reshape.input));
  const TensorLike* output = VL_TRY(tensors.get(reshape.output));
  if (!is_strided(*input) && !is_strided(*output)) {
    // The data is shared as it lies; a shape of another element count would read past it or
    // leave part of it behind.
    const auto from = input->shape.num_elements();
    const auto to = output->shape.num_elements();
    if (from && to && *from != *to) {
      return base::unexpected(
          base::Report(fmt::format("cannot reshape {} elements into a shape of {} elements", *from, *to)));
    }
    return input->buffer;
  }
  // The dense data is seen in the output's sizes, so the element counts must agree.
  // The input's count first: operands of one comparison are evaluated in no fixed order.
  const uint64_t input_count = VL_TRY(input->shape.num_elements());
  if (input_count != VL_TRY(output->shape.num_elements())) {
    return base::unexpected(base::Report("Given shape's length should match with self's length"));
  }
  const IrBuffer dense = VL_TRY(dense_elements(*input));
  const bool packed = npu_ir_common::is_packed_int4(output->element_type.kind());
  TensorLike destination = output->clone_without_buffer().into_int4_decoded();
  VL_TRY(
      npu_ir_common::assign_from_buffer(destination, npu_ir_common::UnlabeledShape{output->shape.to_sizes()}, dense));
  if (packed) destination = std::move(destination).into_int4();
  return std::move(destination).into_buffer();
}

}  // namespace npu_executor_common
