/*
 * Moves the 32-bit words of a finished pass into the layout of the output tensor, then converts
 * them to its element type. write_ve_pass_result owns the computed tensor and passes it through
 * the stages, each of which replaces it with a new tensor or adjusts its shape. The order matters:
 * lane padding goes first because the stream packing is worked out from the unpadded shape, and
 * conversion comes last because the moving steps count in 4-byte words. Missing multi shapes and
 * in-slice volumes panic, while other failures return a report.
 */
#include "npu-executor-common/ve_pass/write_back.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/kernels/element_conversion.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_padding.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;
using npu_ir_common::StridedAxis;
using npu_ir_common::TensorLike;

// For shapes that must have a multi form by this point; one without it is a broken precondition
// and panics instead of returning a report.
MultiShape multi_shape_of(const TensorLike& tensor) {
  std::optional<MultiShape> shape = tensor.shape.to_multi_shape();
  if (!shape) base::panic(fmt::format("{} has no multi shape", tensor.shape));
  return std::move(*shape);
}

// Returns the axis by value because the span points into the local shape, which dies with this
// call. A tensor without in-slice axes gives nullopt, and the caller then skips padding removal.
std::optional<MultiShapeAxis> last_in_slice_axis(const TensorLike& tensor) {
  const MultiShape shape = multi_shape_of(tensor);
  const std::span<const MultiShapeAxis> axes = shape.axes_of_class(npu_ir_common::AxisClass::InSlice);
  if (axes.empty()) return std::nullopt;
  return axes.back();
}

// The words of the data lanes: the computed shape without the padding of its innermost in-slice
// axis. Row by row of both layouts (the last axis cut into whole chunks, of the engine's access
// width in the computed words and of the axis's valid size n in the unpadded ones), each chunk
// pair moves its first min(width, n) words; what no chunk reaches stays zero.
base::Result<void, base::Report> remove_lane_padding(TensorLike& computed) {
  // Two layouts are needed below: `padded` stays as the source layout while `shape` is edited into
  // the target one.
  const MultiShape padded = multi_shape_of(computed);
  MultiShape shape = padded;
  const MultiShapeAxis axis = *VL_TRY(shape.axis_of_class_at(npu_ir_common::AxisClass::InSlice, true, 0)).axis;
  // Taken before the shape is edited, since the edits below remove or change this very axis.
  const uint64_t n = axis.size();
  if (axis.is_fully_packed()) {
    VL_TRY(npu_ir_common::remove_innermost_packed_axis(shape, axis));
  } else {
    // Walks from the innermost class outwards past classes without axes and stops at the first
    // that has one, even when its last axis is no sub-shape and nothing is cleared.
    for (auto entry = shape.shape.entries().rbegin(); entry != shape.shape.entries().rend(); ++entry) {
      if (entry->axes.empty()) continue;
      if (npu_ir_common::SubShape* sub = entry->axes.back().if_sub_shape()) sub->lpad = sub->rpad = 0;
      break;
    }
  }
  const npu_ir_common::ElementKind kind = computed.element_type.kind();
  // Relies on the enumeration listing the float kinds up to Float64 before the others.
  const bool floats = kind <= npu_ir_common::ElementKind::Float64;
  // Also guards the copies below, which take every element to be 4 bytes wide.
  VL_TRY(floats ? npu_ir_common::check_view_element_type<float>(computed.element_type)
                : npu_ir_common::check_view_element_type<int32_t>(computed.element_type));
  const std::vector<uint64_t> computed_volumes = padded.axis_volumes();
  const std::vector<uint64_t> unpadded_volumes = shape.axis_volumes();
  npu_ir_common::IrBuffer buffer =
      npu_ir_common::IrBuffer::allocate(VL_TRY(shape.size_in_bytes(computed.element_type)));
  buffer.make_mut();
  if (buffer.len() != 0) std::memset(buffer.as_mut_slice().data(), 0, buffer.len());
  const uint64_t width = npu_config::global_config().ve_max_access_width;
  // The whole chunks of a row-major layout, in order: chunk k starts at word start(k).
  struct Chunks {
    uint64_t row = 1;
    uint64_t per_row = 0;
    uint64_t count = 0;
    Chunks(const std::vector<uint64_t>& volumes, uint64_t extent) {
      uint64_t rows = 1;
      for (size_t a = 0; a + 1 < volumes.size(); ++a) rows *= volumes[a];
      row = volumes.empty() ? 1 : volumes.back();
      // A zero extent, or one longer than the row, gives no chunks; count is then 0 and start,
      // which divides by per_row, is not called.
      per_row = extent == 0 ? 0 : row / extent;
      count = rows * per_row;
    }
    // With volumes {2, 20} and extent 8, row is 20, per_row 2 and count 4: chunk 1 starts at word
    // 8, chunk 2 at 20 and chunk 3 at 28. The last 4 words of each row belong to no chunk.
    uint64_t start(uint64_t k, uint64_t extent) const { return k / per_row * row + k % per_row * extent; }
  };
  const Chunks from(computed_volumes, width);
  const Chunks to(unpadded_volumes, n);
  const std::span<const uint8_t> words = computed.buffer.as_slice();
  const std::span<uint8_t> out = buffer.as_mut_slice();
  // Checked before the raw copies, which would otherwise read past a short buffer.
  const uint64_t computed_bytes = VL_TRY(padded.size_in_bytes(computed.element_type));
  if (words.size() < computed_bytes) {
    return base::unexpected(base::Report(
        fmt::format("the computed words fill {} of the {} bytes of {}", words.size(), computed_bytes, computed.shape)));
  }
  // With width 8 and n 5, computed volumes {2, 8} and unpadded {2, 5}, chunk 1 copies 5 words from
  // word 8 to word 5.
  const uint64_t moved = std::min(width, n);
  for (uint64_t k = 0; k < std::min(from.count, to.count); ++k) {
    std::memcpy(out.data() + to.start(k, n) * 4, words.data() + from.start(k, width) * 4, moved * 4);
  }
  TensorLike unpadded(std::move(shape), computed.element_type);
  VL_TRY(unpadded.set_buffer(std::move(buffer)));
  // Replaced only once set_buffer has accepted the new buffer, so an error leaves `computed` as it
  // was.
  computed = std::move(unpadded);
  return {};
}

// After size-1 axes are skipped, each stride is the next inner stride times that axis's size.
bool is_contiguous(const std::vector<StridedAxis>& axes) {
  // Sizes {4, 3, 8} with strides {24, 8, 1} pass; a middle stride of 16 fails. An axis of size 1
  // has only index 0, so its stride never matters.
  int64_t expected = 1;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    if (it->size == 1) continue;
    if (it->stride != expected) return false;
    expected *= static_cast<int64_t>(it->size);
  }
  return true;
}

// Scatters the words in order, keeping one index per axis with the last axis fastest. For sizes
// {2, 3}, strides {16, 4} and base 1, word 4 has index {1, 1} and lands at 1 + 16 + 4 = 21.
// Positions that are not reached keep what `out` held, so the caller zeroes it first.
base::Result<void, base::Report> relaid(const std::vector<StridedAxis>& axes, int64_t base,
                                        std::span<const uint8_t> words, std::span<uint8_t> out) {
  const uint64_t count = words.size() / 4;
  std::vector<uint64_t> index(axes.size(), 0);
  for (uint64_t k = 0; k < count; ++k) {
    int64_t position = base;
    for (size_t a = 0; a < axes.size(); ++a) position += static_cast<int64_t>(index[a]) * axes[a].stride;
    // Must come before the cast, which would turn a negative position into a huge unsigned one.
    if (position < 0) return base::unexpected(base::Report("out of range integral type conversion attempted"));
    const auto at = static_cast<uint64_t>(position);
    if ((at + 1) * 4 > out.size()) {
      return base::unexpected(
          base::Report(fmt::format("word position {} beyond the output's {} bytes", at, out.size())));
    }
    std::memcpy(out.data() + at * 4, words.data() + k * 4, 4);
    for (size_t a = axes.size(); a-- > 0;) {
      // Stops at the first axis that does not overflow; one that does restarts at 0 and carries
      // into the next outer axis.
      if (++index[a] < axes[a].size) break;
      index[a] = 0;
    }
  }
  return {};
}

}  // namespace

base::Result<npu_ir_common::IrBuffer, base::Report> write_ve_pass_result(TensorLike computed,
                                                                         const TensorLike& output) {
  const std::optional<MultiShapeAxis> computed_lanes = last_in_slice_axis(computed);
  const std::optional<MultiShapeAxis> output_lanes = last_in_slice_axis(output);
  // Padding that the output's innermost axis has in the same form is kept, as equal axes already
  // agree on the lanes.
  if (computed_lanes && output_lanes && npu_ir_common::has_padding(*computed_lanes) &&
      *computed_lanes != *output_lanes) {
    VL_TRY(remove_lane_padding(computed));
  }
  // Read only now, because remove_lane_padding may have replaced the tensor and its shape.
  const MultiShape computed_shape = multi_shape_of(computed);
  const MultiShape output_shape = multi_shape_of(output);
  npu_ir_common::StridedAxes layout =
      VL_TRY(MultiShape::stream_pack_class(output_shape, computed_shape, npu_ir_common::AxisClass::InSlice, 1, true));
  const npu_config::Config& config = npu_config::global_config();
  const uint64_t slices = uint64_t{config.num_chips} * config.num_clusters * config.num_slices;
  const std::optional<uint64_t> in_slice = VL_TRY(output.shape.in_slice_volume());
  if (!in_slice) base::panic(fmt::format("{} has no in-slice volume", output.shape));
  // The packing covers one slice, so an outermost axis repeats it over the device. With 4 slices
  // of 32 words, slice 3 starts at word 96.
  layout.axes.insert(layout.axes.begin(),
                     StridedAxis{npu_ir_common::NoneTag{}, slices, static_cast<int64_t>(*in_slice)});
  // The base counts too: a contiguous layout with a nonzero base still has to shift its words.
  if (is_contiguous(layout.axes) && layout.base == 0) {
    VL_TRY(computed.set_shape(output.shape));
  } else {
    // Sized with the computed element type, since the words are not converted yet.
    const uint64_t bytes = VL_TRY(output.shape.calculation_size_in_bytes(computed.element_type));
    npu_ir_common::IrBuffer relaid_buffer = npu_ir_common::IrBuffer::allocate(bytes);
    relaid_buffer.make_mut();
    if (relaid_buffer.len() != 0) std::memset(relaid_buffer.as_mut_slice().data(), 0, relaid_buffer.len());
    VL_TRY(relaid(layout.axes, layout.base, computed.buffer.as_slice(), relaid_buffer.as_mut_slice()));
    TensorLike laid(output.shape, computed.element_type);
    VL_TRY(laid.set_buffer(std::move(relaid_buffer)));
    computed = std::move(laid);
  }
  return convert_tensor_elements(std::move(computed), output);
}

}  // namespace npu_executor_common
