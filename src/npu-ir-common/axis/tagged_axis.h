// Tagged axis records: a tag with a size, integer (TaggedAxis) or symbolic (DynamicTaggedAxis).
// Both print, and render, as tag "=" size: x_1=4, h=(2 * n).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/reflect.h"
#include "base/report.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

struct DynamicTaggedAxis;

struct TaggedAxis {
  AxisTag tag;
  uint64_t size = 0;

  // {LabelStride {label, tag_stride}, size}; a tag stride beyond the signed range is a broken
  // invariant.
  static TaggedAxis with_label_stride(std::string_view label, uint64_t tag_stride, uint64_t size);

  // Splits off the outer axis when the size is a multiple of the factor; this axis becomes the
  // inner axis of `factor` elements. A zero factor is a broken invariant.
  std::optional<TaggedAxis> split_inner(uint64_t factor);
  // The same with the outer size rounded up, so that both may cover more than the size.
  TaggedAxis split_inner_ceil(uint64_t factor);

  DynamicTaggedAxis to_dynamic() const;

  // Tag order, then size.
  friend std::strong_ordering operator<=>(const TaggedAxis&, const TaggedAxis&) = default;
  friend bool operator==(const TaggedAxis&, const TaggedAxis&) = default;

  friend fmt::appender format_display(fmt::appender out, const TaggedAxis& axis) {
    return fmt::format_to(out, "{}={}", axis.tag, axis.size);
  }
  // Renders as the display text; defined after the description, which the formatting checks.
  friend bool debug_fmt(base::DebugWriter& writer, const TaggedAxis& axis);
};
VL_RECORD(TaggedAxis, "TaggedAxis", tag, size)

inline bool debug_fmt(base::DebugWriter& writer, const TaggedAxis& axis) {
  return writer.write(fmt::format("{}", axis));
}

struct DynamicTaggedAxis {
  AxisTag tag;
  SymExpr size;

  // The size must be a non-negative constant; a LabelSymbolicStride tag becomes LabelStride
  // under the same rule for its stride.
  base::Result<TaggedAxis, base::Report> to_tagged_axis() const;

  friend bool operator==(const DynamicTaggedAxis&, const DynamicTaggedAxis&) = default;

  friend fmt::appender format_display(fmt::appender out, const DynamicTaggedAxis& axis) {
    return fmt::format_to(out, "{}={}", axis.tag, axis.size);
  }
  // Renders as the display text; defined after the description, which the formatting checks.
  friend bool debug_fmt(base::DebugWriter& writer, const DynamicTaggedAxis& axis);
};
VL_RECORD(DynamicTaggedAxis, "DynamicTaggedAxis", tag, size)

inline bool debug_fmt(base::DebugWriter& writer, const DynamicTaggedAxis& axis) {
  return writer.write(fmt::format("{}", axis));
}

// Whether `tag` continues the axis outward (see continues_axis in axis_tag_match.h).
bool continues_axis(const AxisTag& tag, const TaggedAxis& axis);

// Two sequences of axis lists (the parts of a multi-part shape, say) compared as the
// concatenations of their lists: [a, b] + [c] equals [a] + [b, c].
bool axis_sequences_equal(std::span<const std::span<const TaggedAxis>> a,
                          std::span<const std::span<const TaggedAxis>> b);

}  // namespace npu_ir_common
