// The split shape kinds: a tensor cut into pieces along outer split axes, every piece laid
// out by an inner shape.
//   SplitShape      the pieces one after another in one buffer, each a buffer shape; the
//                   piece at split coordinates starts at their row-major index times the
//                   inner volume.
//   SplitDramShape  the pieces in device DRAM at the explicit strides of the split axes (times
//                   the number of chips), each a DRAM shape; `valid_sizes` gives, per label, the
//                   valid size of the logical axis that carries the label.
//
// Stored as {"split": {"inner": [...]}, "inner": {buffer shape}} and {"split": {"axes": [...],
// "offset": n}, "inner": {DRAM shape}, "valid_sizes": [[{"inner": label}, n], ...]}. Printed as
//   [s=2] | [c=2] | [] | [p=4] | [h=3] | [w=8](8)
// and as the split's strided form and the inner DRAM shape joined by " | ".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_ir_common {

struct SplitShape {
  TaggedShape split;
  BufferShape inner;

  // The padded volume of one piece (BufferShape::volume).
  base::Result<uint64_t, base::Report> inner_volume() const;
  // The element offset of the piece at the coordinates (paired with the split axes up to the
  // shorter list).
  base::Result<uint64_t, base::Report> inner_offset(std::span<const uint64_t> coordinates) const;
  // Every coordinate tuple of the split axes, row-major (the last axis fastest).
  std::vector<std::vector<uint64_t>> split_coordinates() const;
  // The split axes dense times the inner volume, outside the inner shape's axes where its own
  // buffer keeps them (the chip, cluster and partitioning axes stepping by their power-of-two
  // padded sizes): each piece is laid out as the buffer of the inner shape.
  base::Result<StridedAxes, base::Report> to_strided_shape() const;
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> to_shape_with_stride() const;
  // The inner shape, with the split axes in front of its in-slice part when `with_split`.
  BufferShape to_buffer_shape(bool with_split) const;
  // A copy without the first split axes: "Condition failed: `ndim_outer_loop <=
  // self.split.ndim()`" when there are fewer.
  base::Result<SplitShape, base::Report> without_outer_loop(uint64_t ndim_outer_loop) const;

  friend bool operator==(const SplitShape&, const SplitShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const SplitShape& shape);
};
VL_RECORD(SplitShape, "SplitShape", split, inner)

// Runs of valid sizes along a split axis: the first `count` coordinates have valid size
// `value`, the next run's count the next value, and so on.
using ValidSizeRuns = std::vector<std::pair<uint64_t, uint64_t>>;

struct SplitDramShape {
  StridedShape split;
  DramShape inner;
  std::vector<std::pair<AxisTagLabel, uint64_t>> valid_sizes;

  // The split axes as stored, then the axes of the inner strided form.
  base::Result<std::vector<StridedAxis>, base::Report> axes() const;
  // 1 + sum((size - 1) * stride) over axes(), offsets left out; 0 with an empty axis.
  base::Result<uint64_t, base::Report> volume() const;
  // The sum of coordinate * stride * the configured number of chips; one coordinate per split
  // axis (another count is a broken invariant).
  base::Result<int64_t, base::Report> split_offset(std::span<const uint64_t> coordinates) const;
  // The valid sizes along the split axis, or none when every piece is whole (or no valid size
  // names its label).
  base::Result<std::optional<ValidSizeRuns>, base::Report> valid_size_runs(uint64_t axis_index) const;
  // (label, valid size) of the piece at the coordinates, for each split axis with runs.
  base::Result<std::vector<std::pair<AxisTagLabel, uint64_t>>, base::Report> valid_sizes_at(
      std::span<const uint64_t> coordinates) const;

  friend bool operator==(const SplitDramShape&, const SplitDramShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const SplitDramShape& shape);
};
VL_RECORD(SplitDramShape, "SplitDramShape", split, inner, valid_sizes)

}  // namespace npu_ir_common
