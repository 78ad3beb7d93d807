// The shape of a tensor: one of fifteen kinds, each holding its own record.
//
// Stored externally tagged, every kind but the wrapped scalar with its record under "inner":
//   {"TaggedShape": {"inner": {"inner": [...]}}}, "WrappedScalarShape"
// Printed as its record prints (a labeled shape as its axis-size map, "WrappedScalarShape" for
// the scalar); rendered as the kind's name with the rendering of its record, StridedShape {
// inner: .. }.
//
// Every query over the kinds is one function defined in one .cpp, dispatching through the
// shape's table of kinds. Axis positions count through a kind's parts in its flat order (the
// five parts of the placed kinds chip first, the split axes of the split kinds first).
// Broken invariants (a query a kind cannot answer, a position past the last axis) stop with
// the system's fatal texts; errors are reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/kind_payload.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_index.h"
#include "npu-ir-common/axis/axis_label.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/dram_shape.h"
#include "npu-ir-common/shape/labeled_shape.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir-common/shape/placement/split_shape.h"
#include "npu-ir-common/shape/shape_fwd.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/shape/unlabeled_shape.h"

namespace npu_ir_common {

class ElementType;
class ShapeAxes;

VL_ENUM_CLASS(ShapeKind, uint8_t, LabeledShape, UnlabeledShape, DynamicUnlabeledShape, ProjectionShape, BufferShape,
              TaggedShape, DynamicTaggedShape, StridedShape, DynamicStridedShape, WrappedScalarShape,
              BufferStridedShape, MultiShape, SplitShape, DramShape, SplitDramShape)

// The payload of a kind: its record under "inner", named like the record.
template <class Record>
struct ShapeOf {
  Record inner;
  friend bool operator==(const ShapeOf&, const ShapeOf&) = default;
  VL_RECORD_IN_CLASS(ShapeOf, base::reflect::record_name<Record>(), inner)
};

// The scalar: no axes.
struct WrappedScalarShape {
  friend bool operator==(const WrappedScalarShape&, const WrappedScalarShape&) = default;
};
VL_RECORD(WrappedScalarShape, "WrappedScalarShape")

class Shape
    : public base::KindPayload<ShapeKind, ShapeOf<LabeledShape>, ShapeOf<UnlabeledShape>,
                               ShapeOf<DynamicUnlabeledShape>, ShapeOf<ProjectionShape>, ShapeOf<BufferShape>,
                               ShapeOf<TaggedShape>, ShapeOf<DynamicTaggedShape>, ShapeOf<StridedShape>,
                               ShapeOf<DynamicStridedShape>, WrappedScalarShape, ShapeOf<BufferStridedShape>,
                               ShapeOf<MultiShape>, ShapeOf<SplitShape>, ShapeOf<DramShape>, ShapeOf<SplitDramShape>> {
 public:
  using KindPayload::KindPayload;
  // A shape of the record's kind.
  template <class Record>
    requires(kIndexOf<ShapeOf<Record>> < kCount)
  Shape(Record record) : KindPayload(ShapeOf<Record>{std::move(record)}) {}  // NOLINT: a record is its shape

  // The record of a kind, or null.
  template <class Record>
  const Record* get_if() const {
    const auto* payload = KindPayload::get_if<ShapeOf<Record>>();
    return payload == nullptr ? nullptr : &payload->inner;
  }
  template <class Record>
  Record* get_if() {
    auto* payload = KindPayload::get_if<ShapeOf<Record>>();
    return payload == nullptr ? nullptr : &payload->inner;
  }

  // --- accessors: the record of one kind, or "tensor shape({}) should be a ..." ------------
  base::Result<const LabeledShape*, base::Report> as_labeled_shape() const;
  base::Result<const ProjectionShape*, base::Report> as_projection_shape() const;
  base::Result<ProjectionShape*, base::Report> as_projection_shape_mut();
  base::Result<const StridedShape*, base::Report> as_strided_shape() const;
  base::Result<const DramShape*, base::Report> as_dram_shape() const;
  base::Result<const BufferShape*, base::Report> as_buffer_shape() const;
  base::Result<const BufferStridedShape*, base::Report> as_buffer_strided_shape() const;
  base::Result<const SplitShape*, base::Report> as_split_shape() const;
  base::Result<const TaggedShape*, base::Report> as_tagged_shape() const;
  base::Result<const MultiShape*, base::Report> as_multi_shape() const;

  // --- conversions (new values; the shape is unchanged) ----------------------------------
  base::Result<BufferShape, base::Report> to_buffer_shape() const;
  base::Result<std::vector<TaggedAxis>, base::Report> to_tagged_shape() const;
  base::Result<std::vector<DynamicTaggedAxis>, base::Report> to_dynamic_tagged_shape() const;
  // The dynamic kinds with constant sizes; "already static shape" for the others.
  base::Result<Shape, base::Report> to_static() const;
  base::Result<std::vector<TaggedAxis>, base::Report> split_axes() const;
  bool is_standard_layout() const;
  // The multi-part form: for the tensor kernels (to_multi_shape), for any kind that has one
  // (to_any_multi_shape), and with both unnamed alias markers on every axis (for the kernel
  // type checks). None for the kinds without, and where a step of the conversion fails. A
  // multi-part shape is copied; a split DRAM shape goes through its strided form (a stop for an
  // axis that runs backwards); to_any_multi_shape of a split shape gives a Split class of its
  // split axes in front of the classes of its buffer shape.
  std::optional<MultiShape> to_multi_shape() const;
  std::optional<MultiShape> to_any_multi_shape() const;
  std::optional<MultiShape> to_multi_shape_with_anonymous_aliases() const;

  // --- rank, axes and sizes --------------------------------------------------------------
  std::size_t ndim() const;
  const uint64_t& index(AxisIndex position) const;
  uint64_t& index_mut(AxisIndex position);
  uint64_t axis_size(AxisIndex position) const;
  std::vector<uint64_t> to_sizes() const;
  // The sizes by the rules of the strides: a buffer shape's last size rounded up to its tail
  // alignment, a multi-shape's axis volumes.
  std::vector<uint64_t> axis_sizes() const;
  // The size of the k-th axis from the innermost: "{} is out of the range {}" past the axes.
  base::Result<uint64_t, base::Report> size_from_innermost(uint64_t k) const;
  // Writes every axis size: "invalid new sizes: self.ndim() ({}) != sizes.len() ({})" for
  // another count; beyond an unlabeled shape, more than 256 sizes (an axis number is one byte)
  // are refused before any is written.
  base::Result<void, base::Report> set_sizes(std::span<const uint64_t> sizes);
  // A cursor over the axes, each as its position and size, from either end (shape_axes.h).
  ShapeAxes iter_axes() const;

  // --- counts, volumes and bytes ---------------------------------------------------------
  // The product of the sizes, the element slots the shape reaches in its buffer (padding,
  // strides and offsets included) and the bytes of those slots. Products beyond 64 bits are
  // errors.
  base::Result<uint64_t, base::Report> num_elements() const;
  base::Result<uint64_t, base::Report> volume() const;
  base::Result<std::optional<uint64_t>, base::Report> in_slice_volume() const;
  base::Result<uint64_t, base::Report> volume_per_chip() const;
  base::Result<uint64_t, base::Report> chip_volume() const;
  // By the element's size (the 5- and 9-bit types stop), as calculation buffers hold them (a
  // byte for 5 bits, two for 9), as generated code stores them (5-bit values two per byte,
  // 9-bit values one byte each); two 4-bit elements a byte in all three.
  base::Result<uint64_t, base::Report> size_in_bytes(const ElementType& element_type) const;
  base::Result<uint64_t, base::Report> calculation_size_in_bytes(const ElementType& element_type) const;
  base::Result<uint64_t, base::Report> codegen_size_in_bytes(const ElementType& element_type) const;
  base::Result<uint64_t, base::Report> size_in_bytes_per_chip(const ElementType& element_type) const;
  base::Result<bool, base::Report> is_compact() const;
  bool is_partitioned() const;
  std::size_t cluster_outermost_index() const;
  std::size_t partitioning_outermost_index() const;
  std::size_t partitioning_ndim() const;
  // The first axis whose outer axes number the slices of the whole system.
  base::Result<AxisIndex, base::Report> slice_outermost_axis() const;

  // --- strides and strided forms ----------------------------------------------------------
  std::vector<uint64_t> to_strides() const;
  std::optional<uint64_t> axis_stride(AxisIndex position) const;
  // The sizes, strides and element offset the typed views take; a strided shape with a
  // negative stride is refused ("Negative strides are not supported.").
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> to_shape_with_stride() const;
  // The sizes of axis_sizes with contiguous strides (an empty stride list), offset 0.
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> to_aligned_shape_with_stride() const;
  base::Result<SignedStridedShape, base::Report> to_strided_shape() const;
  // The uniform strided form: "cannot convert into OriginalShape from {}" for the placed
  // kinds, the multi-part and split shapes and the scalar.
  base::Result<StridedShape, base::Report> to_original_shape() const;
  // The same with the strided forms of the DRAM kinds ("Negative strides are not supported."
  // for a split DRAM shape whose axes run backwards).
  base::Result<StridedShape, base::Report> original_shape() const;

  // --- labels and axis order ---------------------------------------------------------------
  // The size of the axis a label names, in a labeled shape or (a Label tag of the short text)
  // a strided shape: "{} does not exist in {}." when none does.
  base::Result<uint64_t, base::Report> size_of_label(AxisLabel label) const;
  base::Result<uint64_t, base::Report> width() const;
  base::Result<uint64_t, base::Report> height() const;
  // The labels of the axes in order: "AxisSizeMap cannot be retreived" for the kinds without.
  base::Result<AxisLabelSet, base::Report> axis_labels() const;
  // The positions in `current` of the labels of `target`, in target order: the permutation
  // that puts a shape in current order into target order. "target axis_map({}) is not
  // compatible with {}." unless both hold the same labels.
  static base::Result<std::vector<uint64_t>, base::Report> to_axis_map_layout(const AxisLabelSet& current,
                                                                              const AxisLabelSet& target);
  // A copy with the sizes of the labels in the given order: "{} cannot be transposed {}" when
  // the rank differs.
  base::Result<Shape, base::Report> transpose_to_labels(const AxisLabelSet& labels) const;
  // Axis k becomes the axis at permutation[k] (a gather; repeats and omissions allowed, except
  // for a labeled shape). "{} cannot be permuted with permutaion {}" for a permutation of
  // another length; the shape is unchanged on an error.
  base::Result<void, base::Report> permute(std::span<const uint64_t> permutation);
  // The tags of the axes, in flat order; of the axes that are not of size 1.
  std::vector<const AxisTag*> iter_axis_tags() const;
  std::vector<const AxisTag*> iter_non_unit_axis_tags() const;

  // --- edits ------------------------------------------------------------------------------
  // Takes the new shape when it has the same volume (a tensor's reshape and set_shape):
  // "invalid new shape({}) for {}".
  base::Result<void, base::Report> set_shape(Shape new_shape);
  // A buffer shape's tail becomes one axis of its aligned volume: "Shape: {}" for other kinds.
  base::Result<void, base::Report> flatten_buffer_tail();
  // Removes the axes of size 0 and 1 of an unlabeled or strided shape.
  void remove_unit_axes();
  // The shape one iteration of a loop over the outermost split axes sees.
  base::Result<Shape, base::Report> inner_loop_shape(uint64_t ndim_outer_loop) const;

  // The tagged-shape kind of the axes.
  static Shape from_tagged_axes(std::vector<TaggedAxis> axes);

  VL_OUT_OF_LINE(Shape)
  friend fmt::appender format_display(fmt::appender out, const Shape& shape);
};

// For each item of `second`, the position of the first unused equal item of the pool (pairs
// of position and item, in the first sequence's order), which is then used up; none when an
// item finds none.
std::optional<std::vector<uint64_t>> match_sequence_positions(std::vector<std::pair<uint64_t, uint64_t>>& pool,
                                                              std::span<const uint64_t> second);

}  // namespace npu_ir_common
