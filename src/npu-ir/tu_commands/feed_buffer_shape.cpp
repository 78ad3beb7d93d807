/*
 * Derives the shape a feed buffer puts out from its input shape, edits, windows and tilings.
 * output_shape drops the strides from strided_output_shape, which first asks input_width how long
 * the innermost axis must be, then splits that axis into window starts and positions and
 * rearranges the parts. input_width in turn runs apply once per operation. The steps inside
 * strided_output_shape depend on their order, as later ones address axes by their place from the
 * end.
 */
#include "npu-ir/tu_commands/feed_buffer_shape.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/arith.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/shape/velmops.h"
#include "npu-ir/tu_commands/element_widths.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::StridedAxis;

base::Report feed_fault(std::string message) { return base::Report(std::move(message)); }

// No frame sizes give 1, a single window start; a size of 0 makes the product 0, which callers
// must handle. Sizes 3 and 4 give 12.
base::Result<uint64_t, base::Report> frame_product(const Sliding& sliding) {
  uint64_t product = 1;
  for (const uint64_t size : sliding.frame_sizes) {
    const std::optional<uint64_t> next = base::checked_mul(product, size);
    if (!next) return base::unexpected(feed_fault("the frame sizes of a feed buffer pass 64 bits"));
    product = *next;
  }
  return product;
}

// The frame axis, the last of the in-slice part, cut into the frame sizes, innermost first.
base::Result<void, base::Report> cut_into_frames(std::vector<StridedAxis>& axes, const Sliding& sliding) {
  // k counts the pieces already cut at the inner end, so the axis to cut next sits k places before
  // the last. For an axis of 12 and sizes {3, 4}, the first round cuts off 4 and the second finds
  // the remaining 3.
  std::size_t k = 0;
  for (auto frame = sliding.frame_sizes.rbegin(); frame != sliding.frame_sizes.rend(); ++frame, ++k) {
    if (k >= axes.size()) {
      return base::unexpected(feed_fault(fmt::format("the frame sizes of a feed buffer leave no axis for {}", *frame)));
    }
    StridedAxis& axis = axes[axes.size() - 1 - k];
    // The axis was set to the product of the sizes, so once the remainder equals the current size
    // the sizes further out multiply to 1 and need no cut.
    if (axis.size == *frame) break;
    if (*frame == 0) continue;
    if (std::optional<StridedAxis> outer = axis.split_inner(*frame)) {
      // The outer piece goes directly before the inner one. The insertion may move the vector's
      // storage, so the axis reference must not be used after it.
      axes.insert(axes.end() - static_cast<std::ptrdiff_t>(k + 1), std::move(*outer));
    }
  }
  return {};
}

}  // namespace

base::Result<uint64_t, base::Report> apply(const FeedBufferOperation& operation, uint64_t width,
                                           const npu_ir_common::ElementType& element_type) {
  if (const auto* pad = std::get_if<feed_buffer_operation::ZeroPadLeft>(&operation)) {
    const uint64_t limit = VL_TRY(feed_buffer_width(element_type));
    // A sum past 64 bits counts as the limit, and a width already above the limit comes back as
    // the limit. With a limit of 32, a width of 30 padded by 4 gives 32.
    return std::min(base::checked_add(width, pad->amount).value_or(limit), limit);
  }
  const uint64_t offset = std::get<feed_buffer_operation::Slice>(operation).offset;
  // An offset equal to the width is accepted and leaves a width of 0.
  if (offset > width) {
    return base::unexpected(feed_fault(fmt::format("a slice at offset {} of a width of {}", offset, width)));
  }
  return width - offset;
}

base::Result<uint64_t, base::Report> input_width(const FeedBuffer& buffer) {
  if (buffer.input_shape.tail_shape.inner.empty()) {
    return base::unexpected(feed_fault("the input of a feed buffer has no tail"));
  }
  if (buffer.operations.empty()) return base::unexpected(feed_fault("a feed buffer without operations"));
  const uint64_t aligned = VL_TRY(buffer.input_shape.aligned_tail_volume());
  uint64_t widest = 0;
  for (const FeedBufferOperation& operation : buffer.operations) {
    widest = std::max(widest, VL_TRY(apply(operation, aligned, buffer.element_type)));
  }
  const Sliding& sliding = buffer.sliding;
  uint64_t span = sliding.window_size;
  if (!sliding.frame_sizes.empty()) {
    const uint64_t frames = VL_TRY(frame_product(sliding));
    // Zero frames are handled apart because frames - 1 would wrap. Otherwise the last window
    // starts at step * (frames - 1): step 2, window 3 and 4 frames reach 6 and span 9 positions.
    const std::optional<uint64_t> reach =
        frames == 0 ? std::optional<uint64_t>(0) : base::checked_mul(sliding.step, frames - 1);
    const std::optional<uint64_t> total = reach ? base::checked_add(*reach, sliding.window_size) : std::nullopt;
    if (!total) return base::unexpected(feed_fault("the windows of a feed buffer span more than 64 bits count"));
    span = *total;
  }
  return std::max(widest, span);
}

base::Result<npu_ir_common::BufferStridedShape, base::Report> strided_output_shape(const FeedBuffer& buffer) {
  npu_ir_common::BufferShape input = buffer.input_shape;
  const uint64_t width = VL_TRY(input_width(buffer));
  // back() relies on input_width having refused an empty tail, so the width must be computed
  // first. The edit goes to a local copy of the input shape.
  input.tail_shape.inner.back().size = width;
  npu_ir_common::BufferStridedShape shape = VL_TRY(npu_ir_common::BufferStridedShape::from_buffer_shape(input));
  std::vector<StridedAxis>& tail = shape.tail_shape.axes;
  const Sliding& sliding = buffer.sliding;

  StridedAxis& last = tail.back();
  // Relabelled tags keep their kind and stride; a tag without a label stays as it is.
  const AxisTag frame_tag = npu_ir_common::with_f_suffix(last.tag).value_or(last.tag);
  const AxisTag window_tag = npu_ir_common::with_w_suffix(last.tag).value_or(last.tag);
  // The split shortens the last axis in place to the window starts and returns the positions. It
  // has to happen before push_back, which may invalidate the reference to that axis.
  StridedAxis window = VL_TRY(last.split_window(sliding.window_size, frame_tag, window_tag));
  tail.push_back(std::move(window));
  VL_TRY(npu_ir_common::velmops::step_axis(tail, npu_ir_common::LastIndexSelector{1}, sliding.step));

  // With the window axis appended, the window starts are second from the end, the same axis that
  // step_axis has just stepped.
  StridedAxis& frame = tail[tail.size() - 2];
  const uint64_t frames = VL_TRY(frame_product(sliding));
  if (frames == 0 || frames > frame.size) {
    return base::unexpected(feed_fault(fmt::format("cannot slice {} by 0..{}", frame, frames)));
  }
  // The axis may hold more starts than the frame sizes ask for; the surplus is dropped, so that
  // the cut below comes out even.
  frame.size = frames;

  shape.in_slice_shape.axes.push_back(std::move(tail.front()));
  tail.erase(tail.begin());
  VL_TRY(cut_into_frames(shape.in_slice_shape.axes, sliding));
  // Tilings are added only after the cut, since cut_into_frames counts from the end of the
  // in-slice part and would otherwise cut a tiling axis.
  for (const uint64_t tiling : buffer.tilings) shape.in_slice_shape.axes.push_back({AxisTag{}, tiling, 0});
  shape.tail_shape_alignment = VL_TRY(mac_width(buffer.element_type));
  return shape;
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const FeedBuffer& buffer) {
  const npu_ir_common::BufferStridedShape strided = VL_TRY(strided_output_shape(buffer));
  npu_ir_common::BufferShape shape;
  const auto unstrided = [](const npu_ir_common::StridedAxes& part, npu_ir_common::TaggedShape& into) {
    for (const StridedAxis& axis : part.axes) into.inner.push_back({axis.tag, axis.size});
  };
  unstrided(strided.chip_shape, shape.chip_shape);
  unstrided(strided.cluster_shape, shape.cluster_shape);
  unstrided(strided.partitioning_shape, shape.partitioning_shape);
  unstrided(strided.in_slice_shape, shape.in_slice_shape);
  unstrided(strided.tail_shape, shape.tail_shape);
  shape.tail_shape_alignment = strided.tail_shape_alignment;
  return shape;
}

base::Result<uint8_t, base::Report> extra_axis_count(const FeedBuffer& buffer) {
  const uint64_t count = uint64_t{buffer.tilings.size()} + buffer.sliding.frame_sizes.size();
  // The sum is checked in 64 bits before it is narrowed: 200 tilings and 56 frame sizes are
  // refused, where a bare cast would return 0.
  if (count > 255) {
    return base::unexpected(
        feed_fault(fmt::format("a feed buffer of {} tilings and {} frame sizes adds more than 255 axes",
                               buffer.tilings.size(), buffer.sliding.frame_sizes.size())));
  }
  return static_cast<uint8_t>(count);
}

// The factor does not follow the width classes: Int8 and the 8-bit floats share a mac_width but
// differ here, and RawInt5 and RawInt9 have a width but no factor.
base::Result<uint64_t, base::Report> transpose_factor(const npu_ir_common::ElementType& element_type) {
  using npu_ir_common::ElementKind;
  switch (element_type.kind()) {
    case ElementKind::Bfloat16:
    case ElementKind::RawInt8:
    case ElementKind::Int8: return 2;
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2:
    case ElementKind::RawInt4:
    case ElementKind::Int4:
    case ElementKind::DoubleInt4: return 4;
    default: return base::unexpected(feed_fault("internal error: entered unreachable code"));
  }
}

}  // namespace npu_ir
