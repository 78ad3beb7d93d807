// The strided-buffer shape kind: the five parts of a buffer shape (chip, cluster,
// partitioning, in-slice, tail), each with explicit strides and a base. The base of the
// in-slice part is the element offset of the tensor's first element in its buffer; the bases
// of the other parts are 0.
//
// Stored as {"chip_shape": {"axes": [...], "base": n}, ..., "tail_shape_alignment": n}, every
// part required. Printed in its short form, without the chip and cluster parts:
//   BufferStridedShape\n0:[p=4:16]\n5:[h=3:4]\n0:[w=4:1]\ntail_shape_alignment: 4
// and rendered as the tables of its five parts side by side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

class ElementType;
struct BufferShape;

struct BufferStridedShape {
  StridedAxes chip_shape;
  StridedAxes cluster_shape;
  StridedAxes partitioning_shape;
  StridedAxes in_slice_shape;
  StridedAxes tail_shape;
  uint64_t tail_shape_alignment = 0;

  // The strided form of a buffer shape (BufferShape::to_buffer_strided_shape).
  static base::Result<BufferStridedShape, base::Report> from_buffer_shape(const BufferShape& shape);
  // The tags and sizes of the five parts and the alignment, without the strides: "the {} part
  // of a buffer shape has base {}, which a buffer shape cannot hold" for a part with a base.
  base::Result<BufferShape, base::Report> to_buffer_shape() const;

  // --- axes ------------------------------------------------------------------------------
  std::array<const StridedAxes*, 5> parts() const;
  std::size_t ndim() const;
  // The axis at a position; past the last axis a broken invariant.
  const StridedAxis& index(uint8_t position) const;
  StridedAxis& index_mut(uint8_t position);
  // Copies of all axes in position order, base 0.
  StridedAxes to_strided_axes() const;
  // The strides of all axes; a negative stride is a broken invariant.
  std::vector<uint64_t> unsigned_strides() const;
  std::vector<StridedAxis> permuted_axes(std::span<const uint8_t> order) const;

  // --- offset and extent ---------------------------------------------------------------------
  // The base of the in-slice part; a non-zero base of another part, or a negative in-slice
  // base, is a broken invariant.
  uint64_t offset() const;
  // An offset beyond the signed range is a broken invariant.
  void set_offset(uint64_t offset);
  // The element slots from the start of the buffer to one past the last element reached (0
  // when an axis is empty); reaching before the buffer or beyond 64 bits is an error.
  base::Result<uint64_t, base::Report> volume() const;
  // The bytes of volume() elements as a host buffer stores them.
  base::Result<uint64_t, base::Report> size_in_bytes(const ElementType& element_type) const;
  // The sizes and (non-negative) strides of all axes, and the offset.
  std::pair<ShapeWithStride, uint64_t> to_shape_with_stride() const;

  std::string fmt_short() const;

  friend bool operator==(const BufferStridedShape&, const BufferStridedShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const BufferStridedShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const BufferStridedShape& shape);
};
VL_RECORD(BufferStridedShape, "BufferStridedShape", chip_shape, cluster_shape, partitioning_shape, in_slice_shape,
          tail_shape, tail_shape_alignment)

}  // namespace npu_ir_common
