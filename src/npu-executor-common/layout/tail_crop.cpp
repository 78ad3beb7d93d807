// LowLevelTailCrop: each tail block of the output a window of the input's block of the same
// row, the window's start taken from `offsets` by the row's position without its broadcast axes.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/debug.h"
#include "npu-executor-common/layout/layout_ops.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/operators/operator.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

base::Report tail_crop_error(std::string text) { return base::Report("LowLevelTailCrop: " + std::move(text)); }

// The sizes of the axes outside the tail, outermost first.
std::vector<uint64_t> row_sizes(const BufferShape& shape) {
  std::vector<uint64_t> sizes = shape.iter_sizes();
  sizes.resize(sizes.size() - shape.tail_shape.inner.size());
  return sizes;
}

// The bytes of `elements` elements of the tensor's type; sizes and offsets come from a model
// file, so bytes past 64 bits are refused.
base::Result<uint64_t, base::Report> bytes_of(const TensorLike& tensor, uint64_t elements) {
  base::Result<uint64_t, base::Report> bytes =
      npu_ir_common::element_bytes(tensor.element_type, elements, npu_ir_common::ByteCount::Calculation);
  if (!bytes) return base::unexpected(tail_crop_error(bytes.error().message()));
  return bytes;
}

uint64_t blocks(uint64_t bytes, uint64_t block) { return bytes / block + (bytes % block != 0 ? 1 : 0); }

}  // namespace

base::Result<IrBuffer, base::Report> calculate_low_level_tail_crop(const npu_ir::op::LowLevelTailCrop& crop,
                                                                   const npu_ir_common::TensorLikeMap& tensors) {
  const TensorLike* input = VL_TRY(tensors.get(crop.input));
  const TensorLike* output = VL_TRY(tensors.get(crop.output));
  if (!std::ranges::is_sorted(crop.broadcast_axes)) {
    return base::unexpected(tail_crop_error("assertion failed: broadcast_axes.is_sorted()"));
  }
  const BufferShape from = VL_TRY(input->shape.to_buffer_shape());
  const BufferShape to = VL_TRY(output->shape.to_buffer_shape());
  const uint64_t in_tail = VL_TRY(from.aligned_tail_volume());
  const uint64_t out_tail = VL_TRY(to.aligned_tail_volume());
  const uint64_t valid_tail = VL_TRY(to.tail_volume());
  const uint64_t in_block = VL_TRY(bytes_of(*input, in_tail));
  const uint64_t out_block = VL_TRY(bytes_of(*output, out_tail));
  const uint64_t valid = VL_TRY(bytes_of(*output, valid_tail));
  if (out_block == 0 || in_block == 0) return base::unexpected(tail_crop_error("a tail block of no bytes"));
  // The row axes of the output; the input rows' are what is left when the broadcast positions
  // are taken out one after another, the last listed first (a repeated position takes out the
  // axis that moved into its place).
  const std::vector<uint64_t> rows = row_sizes(to);
  std::vector<uint64_t> input_rows = rows;
  for (auto axis = crop.broadcast_axes.rbegin(); axis != crop.broadcast_axes.rend(); ++axis) {
    if (axis->value < input_rows.size())
      input_rows.erase(input_rows.begin() + static_cast<std::ptrdiff_t>(axis->value));
  }
  std::vector<uint64_t> input_strides(input_rows.size(), 1);
  for (std::size_t axis = input_rows.size(); axis-- > 1;)
    input_strides[axis - 1] = input_strides[axis] * input_rows[axis];
  IrBuffer result = IrBuffer::allocate(VL_TRY(output->shape.size_in_bytes(output->element_type)));
  result.make_mut();
  const std::span<uint8_t> out = result.as_mut_slice();
  const std::span<const uint8_t> in = input->buffer.as_slice();
  const uint64_t count = blocks(out.size(), out_block);
  if (count != blocks(in.size(), in_block)) {
    return base::unexpected(tail_crop_error(fmt::format("{} output blocks of {} bytes against {} input blocks of {} bytes", count,
                                              out_block, blocks(in.size(), in_block), in_block)));
  }
  std::vector<uint64_t> coordinates(rows.size());
  for (uint64_t r = 0; r < count; ++r) {
    // The row's coordinates without the broadcast ones, taken out as the input rows' axes were.
    uint64_t rest = r;
    for (std::size_t axis = rows.size(); axis-- > 0;) {
      coordinates[axis] = rows[axis] == 0 ? 0 : rest % rows[axis];
      rest = rows[axis] == 0 ? rest : rest / rows[axis];
    }
    std::size_t kept = rows.size();
    for (auto axis = crop.broadcast_axes.rbegin(); axis != crop.broadcast_axes.rend(); ++axis) {
      if (axis->value >= kept) {
        return base::unexpected(tail_crop_error(
            fmt::format("the broadcast axis {} is not among the {} coordinates left of row {}", axis->value, kept, r)));
      }
      std::copy(coordinates.begin() + static_cast<std::ptrdiff_t>(axis->value) + 1,
                coordinates.begin() + static_cast<std::ptrdiff_t>(kept),
                coordinates.begin() + static_cast<std::ptrdiff_t>(axis->value));
      --kept;
    }
    uint64_t position = 0;
    for (std::size_t axis = 0; axis < kept; ++axis) position += coordinates[axis] * input_strides[axis];
    if (position >= crop.offsets.size()) {
      return base::unexpected(
          tail_crop_error(fmt::format("row {} takes offset {} of the {} offsets", r, position, crop.offsets.size())));
    }
    const uint64_t start = VL_TRY(bytes_of(*input, crop.offsets[position]));
    const uint64_t in_length = std::min(in_block, in.size() - r * in_block);
    const uint64_t out_length = std::min(out_block, out.size() - r * out_block);
    if (valid > out_length || start > in_length || valid > in_length - start) {
      return base::unexpected(tail_crop_error(
          fmt::format("the window {}..{} of row {} leaves its block of {} bytes", start, start + valid, r, in_length)));
    }
    if (valid != 0) std::memcpy(out.data() + r * out_block, in.data() + r * in_block + start, valid);
  }
  return result;
}

}  // namespace npu_executor_common
