#include "npu-executor-common/internal/laid_output.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/nd_array.h"
#include "npu-ir-common/access/tensor_relayout.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

enum class Placing : uint8_t { Same, Other, OtherSizes };

// Whether two shapes of one element type put each element at the same place. A shape without a
// strided form counts as the same: its data was always handed on as it is.
Placing placing(const npu_ir_common::Shape& output, const npu_ir_common::Shape& computed) {
  const auto to = output.to_shape_with_stride();
  const auto from = computed.to_shape_with_stride();
  if (!to || !from) return Placing::Same;
  const auto& [to_layout, to_offset] = *to;
  const auto& [from_layout, from_offset] = *from;
  if (to_layout.shape != from_layout.shape) return Placing::OtherSizes;
  if (std::ranges::find(to_layout.shape, uint64_t{0}) != to_layout.shape.end()) return Placing::Same;
  if (to_offset != from_offset) return Placing::Other;
  for (size_t d = 0; d < to_layout.shape.size(); ++d) {
    if (to_layout.shape[d] != 1 && to_layout.stride[d] != from_layout.stride[d]) return Placing::Other;
  }
  return Placing::Same;
}

}  // namespace

bool places_alike(const npu_ir_common::Shape& shape, const npu_ir_common::Shape& other) {
  return placing(shape, other) != Placing::Other;
}

base::Result<IrBuffer, base::Report> in_layout_of(const TensorLike& output, TensorLike computed) {
  switch (placing(output.shape, computed.shape)) {
    case Placing::OtherSizes: return std::move(computed).into_buffer();
    case Placing::Same:
      if (computed.buffer.len() >= VL_TRY(output.size_in_bytes())) return std::move(computed).into_buffer();
      break;
    case Placing::Other: break;
  }
  TensorLike result = output.clone_without_buffer();
  VL_TRY(result.allocate_buffer());
  VL_TRY(npu_ir_common::assign_from_buffer(result, computed.shape, computed.buffer));
  return std::move(result).into_buffer();
}

base::Result<IrBuffer, base::Report> input_layout_in_layout_of(const TensorLike& output, const TensorLike& input,
                                                               IrBuffer data) {
  TensorLike computed = input.clone_without_buffer();
  computed.buffer = std::move(data);
  return in_layout_of(output, std::move(computed));
}

base::Result<IrBuffer, base::Report> dense_in_layout_of(const TensorLike& output, IrBuffer dense) {
  TensorLike computed(npu_ir_common::UnlabeledShape{output.shape.to_sizes()}, output.element_type);
  computed.buffer = std::move(dense);
  return in_layout_of(output, std::move(computed));
}

}  // namespace npu_executor_common
