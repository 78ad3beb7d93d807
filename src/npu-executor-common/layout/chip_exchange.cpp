// InterChipExchange and ChipShuffle: data moved between the chips' parts of a layout.
#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/access/tensor_fill.h"
#include "npu-ir-common/access/tensor_index_pairs.h"
#include "npu-ir-common/access/tensor_reshape_layout.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::StridedShape;
using npu_ir_common::TensorLike;

// The element offset of every position of the axes, row-major.
std::vector<int64_t> offsets_of(const npu_ir_common::StridedAxes& axes) {
  // Starts from the base and expands one axis at a time, the later axes varying fastest. Base 10
  // with axes of size 2, stride 100 and size 3, stride 1 grows from {10} to {10, 110} to {10, 11,
  // 12, 110, 111, 112}. Without axes the result is the base alone; an axis of size 0 empties it.
  std::vector<int64_t> offsets = {axes.base};
  for (const npu_ir_common::StridedAxis& axis : axes.axes) {
    std::vector<int64_t> next;
    next.reserve(offsets.size() * axis.size);
    for (const int64_t offset : offsets)
      for (uint64_t k = 0; k < axis.size; ++k) next.push_back(offset + static_cast<int64_t>(k) * axis.stride);
    offsets = std::move(next);
  }
  return offsets;
}

}  // namespace

base::Result<IrBuffer, base::Report> calculate_inter_chip_exchange(const npu_ir::op::InterChipExchange& exchange,
                                                                   const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* output = VL_TRY(tensors.get(exchange.output));
  // Takes the output's shape and element type but none of its data; write_projected fills it from
  // the input below.
  TensorLike destination = output->clone_without_buffer().into_int4_decoded();
  const TensorLike* input = VL_TRY(tensors.get(exchange.input));
  const npu_ir_common::DramShape* dram = VL_TRY(input->shape.as_dram_shape());
  // The input's DRAM shape is turned into plain strided axes and a base, which tell
  // write_projected where each element lies in the source buffer.
  npu_ir_common::OriginalShape layout = VL_TRY(dram->original_shape());
  // Packed 4-bit data moves a value a byte, and is packed once at the end.
  const TensorLike source = TensorLike(*input).into_int4_decoded();
  VL_TRY(npu_ir_common::write_projected(destination, StridedShape{std::move(layout.axes), layout.base}, source.buffer));
  return std::move(destination).into_int4().into_buffer();
}

base::Result<IrBuffer, base::Report> calculate_chip_shuffle(const npu_ir::op::ChipShuffle& shuffle,
                                                            const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* output = VL_TRY(tensors.get(shuffle.output));
  // A copy, since the reshape changes the tensor in place. Once it has the output's shape, one set
  // of strides and chip offsets serves for both reading and writing.
  TensorLike source = *VL_TRY(tensors.get(shuffle.input));
  VL_TRY(npu_ir_common::reshape(source, output->shape));
  const npu_ir_common::BufferShape* shape = VL_TRY(output->shape.as_buffer_shape());
  // One chip's part of the layout: the chip axes held at their first position.
  const auto [sizes_and_strides, base_offset] = VL_TRY(shape->to_shape_with_stride());
  StridedShape region;
  for (std::size_t k = 0; k < sizes_and_strides.shape.size(); ++k) {
    // Relies on the chip axes coming first in the shape. With one chip axis of size 4 ahead of
    // axes 8 and 16, the region is [1, 8, 16], and the chip is then selected by the offset alone.
    const uint64_t size = k < shape->chip_shape.inner.size() ? 1 : sizes_and_strides.shape[k];
    region.axes.push_back({npu_ir_common::NoneTag{}, size, static_cast<int64_t>(sizes_and_strides.stride[k])});
  }
  const std::vector<int64_t> chips = offsets_of(VL_TRY(shape->chip_strided_axes()));
  // Equal lengths keep source_chips[chip] in range in the loop below, and give each chip of the
  // layout one source.
  if (shuffle.source_chips.size() != chips.size()) {
    return base::unexpected(base::Report(
        fmt::format("ChipShuffle: {} source chips for {} chips", shuffle.source_chips.size(), chips.size())));
  }
  // Reads come from source and writes go to a separate tensor, so a chip already written can still
  // be read in its old state. With source chips {1, 0} the two parts trade places; in one shared
  // tensor, chip 1 would get its own data back.
  TensorLike destination = source;
  for (std::size_t chip = 0; chip < chips.size(); ++chip) {
    const uint64_t from = shuffle.source_chips[chip].value;
    // Guards chips[from] below. Repeats are accepted: {0, 0} puts chip 0's part on both chips.
    if (from >= chips.size()) {
      return base::unexpected(
          base::Report(fmt::format("ChipShuffle: source chip {} of a layout of {} chips", from, chips.size())));
    }
    StridedShape read = region;
    // Read and write regions have the same sizes and strides and differ in offset alone: the
    // chip's own offset plus the base of the layout.
    read.offset = chips[from] + static_cast<int64_t>(base_offset);
    StridedShape write = region;
    write.offset = chips[chip] + static_cast<int64_t>(base_offset);
    VL_TRY(npu_ir_common::copy_region_to(source, std::move(read), destination, std::move(write)));
  }
  return std::move(destination).into_buffer();
}

}  // namespace npu_executor_common
