// The strided shape kinds: every axis has an explicit element stride and the tensor an element
// offset into its buffer, so that a tensor can be a view (spaced-out elements, repeated data
// with stride 0, a first element inside the buffer). The element at (i0, .., in-1) lies
// offset + sum(ik * stridek) elements from the start of the buffer; strides and offsets count
// elements, never bytes.
//
// The IR stores the offset unsigned. It is held signed so that axis edits may pass through
// negative offsets; the reader refuses an offset beyond the signed range, and a shape that
// addresses a buffer has a non-negative offset.
//
// Printed as "offset: 5, [Broadcast=4:0, Dummy=3:-1]" and, the dynamic kind, as
// "offset: 0, Dynamic[None=(size: 4, stride: 1)]"; the strided kind renders as it prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/debug_fwd.h"
#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_index.h"
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_ir_common {

struct MultiShape;

// Per-axis sizes and strides in flat axis order, for index arithmetic.
struct ShapeWithStride {
  std::vector<uint64_t> shape;
  std::vector<uint64_t> stride;
  friend bool operator==(const ShapeWithStride&, const ShapeWithStride&) = default;
};
VL_RECORD(ShapeWithStride, "ShapeWithStride", shape, stride)

struct StridedShape {
  std::vector<StridedAxis> axes;
  int64_t offset = 0;

  // The signed working form and back; a negative offset does not convert (a broken
  // invariant).
  static StridedShape from_signed(const SignedStridedShape& form);
  SignedStridedShape to_signed() const { return {axes, offset}; }
  // Where each element of `stream` lies in `target` (MultiShape::stream_pack with the options
  // of projecting the stream onto the target); the packing error unchanged, a negative offset
  // an error.
  static base::Result<StridedShape, base::Report> from_stream_pack(const MultiShape& stream, const MultiShape& target);

  // --- queries ---------------------------------------------------------------------------
  // "Negative strides are not supported." at the first negative stride.
  base::Result<void, base::Report> check_non_negative_strides() const;
  // The sizes and the strides (unsigned) and the offset; a negative stride or offset is a
  // broken invariant (callers check strides first).
  std::pair<ShapeWithStride, uint64_t> to_shape_with_stride() const;
  // The element slots its buffer needs: one past the highest element it reaches (0 when an
  // axis is empty). Reaching before the buffer, or beyond the signed range, is an error.
  base::Result<uint64_t, base::Report> volume() const;

  // --- edits (the offset follows where an edit moves the first element) -----------------
  // Restricts an axis to the positions start..end (end exclusive): the size becomes
  // end - start and the offset moves by start * stride. The axis must exist, and the range
  // must lie in the axis with start < size and end >= 1; otherwise "cannot slice {} by {}..{}"
  // stops the operation.
  void slice_axis(std::size_t position, uint64_t start, uint64_t end);
  void slice_axis(AxisIndex index, uint64_t start, uint64_t end);
  void slice_axis(const AxisSelector& axis, uint64_t start, uint64_t end);
  // The same with start..=end.
  void slice_axis_inclusive(std::size_t position, uint64_t start, uint64_t end);
  // A stride-0 axis before `position`, or innermost when the position is past the axes; the
  // offset and the volume stay (unless the new axis is empty).
  void insert_broadcast_axis(std::size_t position, uint64_t size, AxisTag tag);
  void push_broadcast_axis(uint64_t size, AxisTag tag);
  // Removes and returns the first axis whose label text (label_text: "" for None, "B" for
  // Broadcast, "D" for Dummy) equals `label`.
  std::optional<StridedAxis> take_axis_by_label(std::string_view label);
  // Splits the axis (by position, or the first one carrying `tag`, which must exist) into the
  // positions where a window of `window` starts, tagged "/f", and the positions inside one
  // window, tagged "/w", inserted right after it. A window larger than the axis is an error.
  base::Result<void, base::Report> split_window(std::size_t position, uint64_t window);
  base::Result<void, base::Report> split_window(const AxisTag& tag, uint64_t window);
  // Splits axis `position` into an outer axis of size / inner positions and the axis itself
  // as the inner one; the two axes, outer first. Nothing for a position past the axes, an
  // inner size that does not divide the size or does not fit the signed range.
  std::optional<std::span<StridedAxis>> split_axis_inner(std::size_t position, uint64_t inner);
  // The size of the axis the selector names becomes the next multiple of `multiple` (a size
  // of 0 stays 0).
  void align_axis_size(const AxisSelector& axis, uint64_t multiple);
  // Every tag None except the first axis carrying `keep`, which must exist.
  void untag_except(const std::optional<AxisTag>& keep);
  // The first axis carrying `tag` (which must exist) takes every step-th position.
  void step_axis(const AxisTag& tag, uint64_t step);
  // The axes become copies of the axes at the positions, in their order (repeats and
  // omissions allowed).
  void replace_axes(std::span<const uint64_t> positions);
  // A copy without the axes of size 0 or 1.
  StridedShape squeeze() const;

  // Compacts the axes start..end: axes of size 0 and 1 go and, with `fuse`, contiguous
  // neighbours fuse up to `limit` positions (kDefaultFusionLimit when absent).
  void compact_range(std::size_t start, std::size_t end, bool fuse, std::optional<uint64_t> limit);
  // Compacts everything but the axis the selector names, which stays as it is.
  void compact_around(bool fuse, const std::optional<AxisSelector>& kept, std::optional<uint64_t> limit);

  // Writes source byte k at offset + (offset of element k in row-major order), walking the
  // positions and the bytes together. A position before the destination fails with "out of
  // range integral type conversion attempted", one past its end with "invalid write
  // position"; the bytes before it stay written. The source must hold one byte per element:
  // otherwise the walk stops once one side runs out, the bytes paired before it written.
  base::Result<void, base::Report> scatter_bytes(std::vector<uint8_t> source, std::span<uint8_t> destination) const;

  // Equal offsets, and the same (tag, size, stride) axes in any order.
  friend bool operator==(const StridedShape& a, const StridedShape& b);
  friend fmt::appender format_display(fmt::appender out, const StridedShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const StridedShape& shape);
  // {"axes": [...], "offset": unsigned integer within the signed range}.
  friend base::Result<StridedShape, base::json::ReadError> read_json(const base::json::Value& value,
                                                                     base::json::Tag<StridedShape>);
};
VL_RECORD(StridedShape, "StridedShape", axes, offset)

// Removes the axes of size 0 and 1 in place (an empty axis goes too).
void squeeze_axes(std::vector<StridedAxis>& axes);
// Orders the axes by stride, the larger first; equal strides keep their order.
void sort_axes_by_stride(std::vector<StridedAxis>& axes);
// Appends {tag, size, stride} for each position of the shorter of the two lists.
void strided_axes_from_tagged(std::vector<TaggedAxis> tagged, std::vector<int64_t> strides,
                              std::vector<StridedAxis>& out);

struct DynamicStridedShape {
  std::vector<DynamicStridedAxis> axes;
  int64_t offset = 0;

  // The axes with constant sizes and strides, or the error of the first that is not.
  base::Result<std::vector<StridedAxis>, base::Report> to_static_axes() const;
  // The volume of the static form; axes that are not static are a broken invariant.
  base::Result<uint64_t, base::Report> volume() const;
  // A dense row-major layout from offset 0: every stride is a positive constant or the
  // canonical form of the next axis's size times its stride (the innermost stride 1).
  bool is_standard_layout() const;
  void replace_axes(std::span<const uint64_t> positions);

  friend bool operator==(const DynamicStridedShape&, const DynamicStridedShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const DynamicStridedShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const DynamicStridedShape& shape);
  friend base::Result<DynamicStridedShape, base::json::ReadError> read_json(const base::json::Value& value,
                                                                            base::json::Tag<DynamicStridedShape>);
};
VL_RECORD(DynamicStridedShape, "DynamicStridedShape", axes, offset)

}  // namespace npu_ir_common
