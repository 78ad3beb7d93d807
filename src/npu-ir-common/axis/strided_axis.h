// Strided axis records: a tag, a size and the distance in buffer elements between neighbouring
// positions (which may be negative), integer (StridedAxis) or symbolic (DynamicStridedAxis);
// and the operations that cut, step, window, merge and align one axis.
//
// Printed and rendered as tag "=" size ":" stride (x_1=4:-8), or for the symbolic record
// tag "=(size: " size ", stride: " stride ")". Sizes and strides wrap (unsigned or two's
// complement) where nothing is checked.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/reflect.h"
#include "base/report.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

struct StridedAxis {
  AxisTag tag;
  uint64_t size = 0;
  int64_t stride = 0;

  // Splits off the outer axis {outer tag, size / factor, stride * factor} when the size is a
  // multiple of the factor (and the factor fits the signed range); this axis becomes the inner
  // axis of `factor` elements. A zero size or factor is a broken invariant.
  std::optional<StridedAxis> split_inner(uint64_t factor);
  // Keeps every k-th position: stride * k, size rounded up.
  void step_by(uint64_t k);
  // The positions inside one window {window_tag, window, stride}; this axis becomes the
  // positions at which a window starts {sliding_tag, size - window + 1, stride}. A window
  // larger than the size is refused and leaves the axis unchanged.
  base::Result<StridedAxis, base::Report> split_window(uint64_t window, AxisTag sliding_tag, AxisTag window_tag);
  // Merges the outer axis into this one when it continues this axis without a gap and the
  // merged size stays within the limit; false changes nothing.
  bool merge_outer(const StridedAxis& outer, uint64_t limit);
  // The (outer, inner) parts of this axis around a middle axis that lies inside it.
  std::optional<std::pair<StridedAxis, StridedAxis>> split_around(const StridedAxis& middle) const;
  // The size becomes the smallest multiple of the alignment not less than it.
  void align_size_up(uint64_t alignment);

  // The tagged axis whose tag carries this axis's stride (none for a negative stride, or a
  // symbolic stride that is not a non-negative constant).
  std::optional<TaggedAxis> to_tagged_axis() const;

  // Tag order, then size (unsigned), then stride (signed).
  friend std::strong_ordering operator<=>(const StridedAxis&, const StridedAxis&) = default;
  friend bool operator==(const StridedAxis&, const StridedAxis&) = default;

  friend fmt::appender format_display(fmt::appender out, const StridedAxis& axis) {
    return fmt::format_to(out, "{}={}:{}", axis.tag, axis.size, axis.stride);
  }
  // Renders as the display text; defined after the description, which the formatting checks.
  friend bool debug_fmt(base::DebugWriter& writer, const StridedAxis& axis);
};
VL_RECORD(StridedAxis, "StridedAxis", tag, size, stride)

inline bool debug_fmt(base::DebugWriter& writer, const StridedAxis& axis) {
  return writer.write(fmt::format("{}", axis));
}

struct DynamicStridedAxis {
  AxisTag tag;
  SymExpr size;
  SymExpr stride;

  // The size must be a non-negative constant, the stride a constant of any sign.
  base::Result<StridedAxis, base::Report> to_strided_axis() const;

  friend bool operator==(const DynamicStridedAxis&, const DynamicStridedAxis&) = default;

  friend fmt::appender format_display(fmt::appender out, const DynamicStridedAxis& axis) {
    return fmt::format_to(out, "{}=(size: {}, stride: {})", axis.tag, axis.size, axis.stride);
  }
  // Renders as the display text; defined after the description, which the formatting checks.
  friend bool debug_fmt(base::DebugWriter& writer, const DynamicStridedAxis& axis);
};
VL_RECORD(DynamicStridedAxis, "DynamicStridedAxis", tag, size, stride)

inline bool debug_fmt(base::DebugWriter& writer, const DynamicStridedAxis& axis) {
  return writer.write(fmt::format("{}", axis));
}

}  // namespace npu_ir_common
