// The DRAM shape kind: a tensor that lies in the DRAM of several chips. Every chip holds the
// same strided layout (the intra-chip part) and the chips form a grid of their own (the
// inter-chip part, outermost axis first). Nothing is checked when one is built or read; the
// conversions check what they need.
//
// Stored as {"inter_chip_axes": {"inner": [...]}, "intra_chip_axes": {"axes": [...],
// "offset": n}}; prints, on one line, as its rendering:
//   DramShape { inter_chip_axes: [x=2], intra_chip_axes: offset: 2, [a=4:1] }
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_ir_common {

class Shape;
struct MultiShape;

struct DramShape {
  TaggedShape inter_chip_axes;
  StridedShape intra_chip_axes;

  // The inter-chip axes, then the intra-chip axes (their strides and offset set aside).
  std::vector<uint64_t> axis_sizes() const;
  std::vector<TaggedAxis> all_axes() const;
  // V: the element slots one chip's block spans, its leading offset included (0 when an
  // intra-chip axis is empty). An intra-chip layout that reaches before its buffer, or beyond
  // the signed range, is an error.
  base::Result<uint64_t, base::Report> intra_chip_volume() const;
  // The inter-chip axes with dense row-major strides over the chip grid, times V.
  base::Result<std::vector<StridedAxis>, base::Report> inter_chip_strided_axes() const;
  // The layout of all chips in one address space: the inter-chip strided axes, then the
  // intra-chip axes, based at the intra-chip offset.
  base::Result<OriginalShape, base::Report> original_shape() const;
  // The same with the chips `unit` elements apart instead of V.
  base::Result<OriginalShape, base::Report> original_shape_with_unit(int64_t unit) const;
  // original_shape as sizes and (non-negative) strides with the offset.
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> to_shape_with_stride() const;
  // The per-chip layout alone, allowed when the chip grid holds one chip or only Dummy axes.
  base::Result<OriginalShape, base::Report> to_original_shape() const;
  // One Dummy chip axis of the configured number of chips (also for a single chip) over the
  // given per-chip layout.
  static DramShape from_original_shape(const OriginalShape& original);
  // The DRAM shape of any shape: a copy of a DRAM shape; a split DRAM shape's chip grid over
  // its split axes followed by its per-chip axes, at offset 0 ("Negative strides are not
  // supported." when one of them runs backwards); else the uniform strided form of the shape
  // over the configured chips (its conversion error unchanged).
  static base::Result<DramShape, base::Report> from_shape(const Shape& shape);
  // The per-chip layout as a multi-part shape (MultiShape::from_strided) with the inter-chip
  // axes as its first class, Chip. Errors: those of the layout's conversion, and inter-chip
  // axes with a symbolic or zero label stride.
  base::Result<MultiShape, base::Report> to_multi_shape() const;

  friend bool operator==(const DramShape&, const DramShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const DramShape& shape);
};
VL_RECORD(DramShape, "DramShape", inter_chip_axes, intra_chip_axes)

}  // namespace npu_ir_common
