// The projection shape kind: a tensor written through another tensor's buffer. Its five
// strided parts (chip, cluster, partitioning, in-slice, tail) give every axis the element
// stride it has in that buffer; the buffer it lies in is the buffer shape of its tags and sizes
// (the strides and bases set aside).
//
// Stored like a strided-buffer shape, the chip and cluster parts optional (absent: no axes,
// base 0). Printed, and rendered, as the five parts joined by " | " and the alignment:
//   0:[a=2:64] | 0:[] | 0:[p=4:16] | 0:[c=3:4] | 0:[w=3:1](4)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/debug_fwd.h"
#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_ir_common {

struct ProjectionShape {
  StridedAxes chip_shape;
  StridedAxes cluster_shape;
  StridedAxes partitioning_shape;
  StridedAxes in_slice_shape;
  StridedAxes tail_shape;
  uint64_t tail_shape_alignment = 0;

  // --- axes ------------------------------------------------------------------------------
  std::array<const StridedAxes*, 5> parts() const;
  std::size_t ndim() const;
  // The axis at a position, or none past the last axis.
  const StridedAxis* get_axis(uint64_t position) const;
  StridedAxis* get_axis_mut(uint64_t position);
  // The tags and sizes of all axes.
  std::vector<TaggedAxis> tagged_axes() const;
  std::vector<StridedAxis> permuted_axes(std::span<const uint8_t> order) const;
  // The position of the first axis with an equal tag.
  std::optional<std::size_t> position_of(const AxisTag& tag) const;
  // The first in-slice axis: "in-slice shape should have at least one axis (shape: {})".
  base::Result<const StridedAxis*, base::Report> outer_in_slice_axis() const;
  // The partitioning axis of the label of an inner axis tag of label stride 1.
  base::Result<const StridedAxis*, base::Report> partitioning_axis_for(const AxisTag& tag) const;

  // --- edits -------------------------------------------------------------------------------
  // A position past the last axis is a broken invariant.
  void remove_axis(uint64_t position);
  // Splits the axis at the position into the window positions (tagged "/f") and the positions
  // inside a window (tagged "/w", inserted after it), both with its stride, which is the
  // result. A window larger than the axis is an error.
  base::Result<int64_t, base::Report> split_window(uint64_t position, uint64_t window);
  // Each unit axis that no part holds (equal tag and size) is isolated in every part in turn
  // (StridedAxes::isolate_unit_axis); the first error ends the work, the parts and units
  // handled before it staying changed.
  base::Result<void, base::Report> isolate_unit_axes(std::span<const TaggedAxis> units);
  // Gives each part the strides its labels have in the original shape (its axes of size 0
  // and 1 set aside), part by part; the first error ends the work.
  base::Result<void, base::Report> project_onto(const StridedShape& original);

  // --- the buffer it lies in -----------------------------------------------------------------
  BufferShape to_buffer_shape() const;
  // The dense strides of the buffer shape, offset 0.
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> dense_shape_with_stride() const;
  base::Result<uint64_t, base::Report> volume_per_chip() const;
  // The chip, cluster, partitioning and in-slice sizes, then the aligned tail volume; an
  // alignment of 0 is an error.
  base::Result<std::vector<uint64_t>, base::Report> buffer_sizes() const;

  // --- logical axes ------------------------------------------------------------------------
  // The axes as the writer of the tensor sees them: the axes grouped by base label (the
  // halves of a split axis merged), outermost group first, unlabelled axes last.
  std::vector<TaggedAxis> logical_axes() const;
  // The logical axes both projections have, in order, each of the smaller size; "invalid axis
  // match between {} and {}" when their tags differ.
  base::Result<std::vector<TaggedAxis>, base::Report> common_axes(const ProjectionShape& other) const;

  // The projection of a buffer shape's logical tensor: its labels (every axis must carry one)
  // are the dimensions of a dense row-major tensor, ordered by base label, the first innermost.
  static base::Result<ProjectionShape, base::Report> from_buffer_shape(const BufferShape& shape);

  friend bool operator==(const ProjectionShape&, const ProjectionShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const ProjectionShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const ProjectionShape& shape);
};
VL_RECORD(ProjectionShape, "ProjectionShape", chip_shape, cluster_shape, partitioning_shape, in_slice_shape, tail_shape,
          tail_shape_alignment)
VL_JSON_FIELD_RULES(ProjectionShape, base::json::defaulted("chip_shape"), base::json::defaulted("cluster_shape"))

}  // namespace npu_ir_common
