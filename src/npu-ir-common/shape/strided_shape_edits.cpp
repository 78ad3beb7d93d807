// The in-place edits of a StridedShape's axes and offset.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-config/checked_values.h"
#include "npu-ir-common/axis/align.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/shape/axis_list_edits.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "vod-izodo/indexer.h"

namespace npu_ir_common {

namespace {

// Stops on a position past the axes. The returned reference is valid until the axis list grows or
// shrinks.
StridedAxis& axis_at(std::vector<StridedAxis>& axes, std::size_t position) {
  if (position >= axes.size()) base::panic_index_out_of_bounds(std::to_string(axes.size()), std::to_string(position));
  return axes[position];
}

// For edits that need the axis to exist: no match and a position past the axes both stop the
// operation, so callers may index with the result unchecked.
std::size_t selected_position(std::span<const StridedAxis> axes, const AxisSelector& selector) {
  const std::optional<std::size_t> position = selector.position_in(axes);
  if (!position || *position >= axes.size()) base::panic_unwrap_none();
  return *position;
}

std::size_t tagged_position(std::span<const StridedAxis> axes, const AxisTag& tag) {
  return selected_position(axes, TagSelector{tag});
}

}  // namespace

void StridedShape::slice_axis(std::size_t position, uint64_t start, uint64_t end) {
  StridedAxis& axis = axis_at(axes, position);
  // An empty range inside the axis passes, so 3..3 on five positions gives size 0, but 0..0 is
  // refused. An axis of size 0 cannot be sliced, since no start lies below its size.
  if (!(start < axis.size && start <= end && end >= 1 && end <= axis.size)) {
    base::panic(fmt::format("cannot slice {} by {}..{}", axis, start, end));
  }
  // Converted before anything is written, so a start beyond the signed range leaves the shape as
  // it was.
  const std::optional<int64_t> first = base::checked_cast<int64_t>(start);
  if (!first) base::panic_unwrap_err("TryFromIntError(())");
  axis.size = end - start;
  // The offset must follow the new first position: slicing size 3, stride -1 at offset 5 by 1..3
  // gives size 2 at offset 5 + 1*(-1) = 4. The wrapping operations keep signed overflow defined,
  // and the offset may become negative here.
  offset = base::wrapping_add(offset, base::wrapping_mul(*first, axis.stride));
}

void StridedShape::slice_axis(AxisIndex index, uint64_t start, uint64_t end) { slice_axis(index.value, start, end); }

void StridedShape::slice_axis(const AxisSelector& axis, uint64_t start, uint64_t end) {
  slice_axis(selected_position(axes, axis), start, end);
}

void StridedShape::slice_axis_inclusive(std::size_t position, uint64_t start, uint64_t end) {
  // The range 1..=2 becomes 1..3. The largest 64-bit end wraps to 0, which the `end >= 1` test in
  // slice_axis refuses.
  slice_axis(position, start, end + 1);
}

void StridedShape::insert_broadcast_axis(std::size_t position, uint64_t size, AxisTag tag) {
  insert_zero_stride_axis(axes, position, size, std::move(tag));
}

void StridedShape::push_broadcast_axis(uint64_t size, AxisTag tag) {
  // The axis count as position places the new axis after the existing ones, that is, innermost.
  insert_zero_stride_axis(axes, axes.size(), size, std::move(tag));
}

std::optional<StridedAxis> StridedShape::take_axis_by_label(std::string_view label) {
  const auto found =
      std::find_if(axes.begin(), axes.end(), [&](const StridedAxis& axis) { return label_text(axis.tag) == label; });
  if (found == axes.end()) return std::nullopt;
  // Moved out before the erase, which invalidates the iterator. The offset stays, so the remaining
  // axes address the elements at position 0 of the removed axis.
  StridedAxis taken = std::move(*found);
  axes.erase(found);
  return taken;
}

base::Result<void, base::Report> StridedShape::split_window(std::size_t position, uint64_t window) {
  StridedAxis& axis = axis_at(axes, position);
  // Both tags are derived while the axis still has its original tag. A tag that cannot take the
  // suffix is used unchanged.
  AxisTag sliding = with_f_suffix(axis.tag).value_or(axis.tag);
  AxisTag inside = with_w_suffix(axis.tag).value_or(axis.tag);
  StridedAxis window_axis = VL_TRY(axis.split_window(window, std::move(sliding), std::move(inside)));
  // Inserted directly inside the axis of window starts: five positions with a window of 3 give 3
  // starts, then 3 positions per window. The insertion may reallocate the list, so `axis` must not
  // be used after it.
  axes.insert(axes.begin() + static_cast<std::ptrdiff_t>(position) + 1, std::move(window_axis));
  return {};
}

base::Result<void, base::Report> StridedShape::split_window(const AxisTag& tag, uint64_t window) {
  return split_window(tagged_position(axes, tag), window);
}

std::optional<std::span<StridedAxis>> StridedShape::split_axis_inner(std::size_t position, uint64_t inner) {
  if (!split_axis_at(axes, position, inner)) return std::nullopt;
  // The span views the shape's own axis list, so writes through it edit the shape, and adding or
  // removing axes invalidates it.
  return std::span<StridedAxis>(axes).subspan(position, 2);
}

void StridedShape::align_axis_size(const AxisSelector& axis, uint64_t multiple) {
  StridedAxis& aligned = axes[selected_position(axes, axis)];
  // Checked before the size, so a multiple of 0 stops the operation even for an empty axis.
  if (multiple == 0) base::panic_divide_by_zero();
  // Size 5 aligned to 4 becomes 8. Stride and offset stay, so the added positions continue past
  // the old end and the volume can grow.
  if (aligned.size != 0) aligned.size = align_up(aligned.size, multiple);
}

void StridedShape::untag_except(const std::optional<AxisTag>& keep) { npu_ir_common::untag_except(axes, keep); }

void StridedShape::step_axis(const AxisTag& tag, uint64_t step) { axes[tagged_position(axes, tag)].step_by(step); }

void StridedShape::compact_range(std::size_t start, std::size_t end, bool fuse, std::optional<uint64_t> limit) {
  compact_axes(axes, start, end, fuse, false, limit.value_or(kDefaultFusionLimit));
}

void StridedShape::compact_around(bool fuse, const std::optional<AxisSelector>& kept, std::optional<uint64_t> limit) {
  // A selector that matches no axis gives the same empty position as an absent selector; unlike in
  // selected_position, this does not stop the operation.
  const std::optional<std::size_t> position =
      kept ? kept->position_in(std::span<const StridedAxis>(axes)) : std::nullopt;
  npu_ir_common::compact_around(axes, fuse, position, limit.value_or(kDefaultFusionLimit));
}

// Bytes land in row-major order of the axes: size 3, stride -1 at offset 5 puts them at 5, 4 and
// 3, so the destination needs at least 6 bytes. With stride 0 several bytes share one position and
// the last one written remains.
base::Result<void, base::Report> StridedShape::scatter_bytes(std::vector<uint8_t> source,
                                                             std::span<uint8_t> destination) const {
  std::vector<size_t> sizes;
  std::vector<ptrdiff_t> strides;
  uint64_t count = 1;
  for (const StridedAxis& axis : axes) {
    sizes.push_back(axis.size);
    strides.push_back(axis.stride);
    // Used for the mismatch message alone; the loop does not depend on it. Saturating keeps an
    // overflowing product from wrapping to a misleading small count.
    count = base::saturating_mul(count, axis.size);
  }
  // Positions and bytes are walked together; a count that differs stops where one side runs
  // out, after the bytes paired before it are written.
  vod_izodo::Indexer walk(offset, sizes, strides);
  for (std::size_t written = 0;; ++written) {
    const std::optional<ptrdiff_t> position = walk.next();
    const bool byte_left = written < source.size();
    if (!position || !byte_left) {
      // Both sides running out in the same round is the normal end; one side left over means the
      // counts differ.
      if (position.has_value() != byte_left) {
        base::panic_assert_eq_failed(std::to_string(count), std::to_string(source.size()));
      }
      break;
    }
    // Must come before the unsigned cast below, which would turn -1 into a huge position and
    // report the wrong error.
    if (*position < 0) return base::unexpected(base::Report(npu_config::TryFromIntError{}));
    if (static_cast<uint64_t>(*position) >= destination.size()) {
      return base::unexpected(base::Report("invalid write position"));
    }
    destination[static_cast<std::size_t>(*position)] = source[written];
  }
  return {};
}

}  // namespace npu_ir_common
