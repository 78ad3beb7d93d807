// The buffer shape kind: a tensor as it lies in the memories of the NPU, its axes in five
// parts from the outermost level to the innermost, each a tagged shape:
//   chip_shape           spread over chips,
//   cluster_shape        over the clusters of a chip,
//   partitioning_shape   over the slices of a cluster,
//   in_slice_shape       the outer axes inside one slice,
//   tail_shape           the innermost axes, their volume padded to a multiple of
//                        tail_shape_alignment (0: not padded).
// The element layout follows from the parts: chip, cluster and partitioning axes count with
// their sizes rounded up to a power of two (0 and 1 count as 1), in-slice axes with their
// sizes, the tail with its aligned volume. Axis positions count through the parts in that
// order, outermost first within a part.
//
// Volumes and strides are computed in checked arithmetic: a shape whose layout exceeds 64 bits
// (or, for strides, the signed range) is an error, as is a tail alignment of 0 where the
// alignment divides.
//
// Stored as {"chip_shape": {"inner": [...]}, ..., "tail_shape_alignment": n}; the chip and
// cluster parts may be absent (empty). Printed, and rendered, as the five parts joined by
// " | " and the alignment: [c=2] | [] | [p=4] | [h=3] | [w=8](8).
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
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/split_common_axes.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_ir_common {

struct Packing;

class ElementType;
struct BufferStridedShape;

// P(s): 1 for sizes 0 and 1, else the smallest power of two not below s; none above 2^63.
std::optional<uint64_t> power_of_two_padded(uint64_t size);
// The product of P(size) over the axes (1 for none).
base::Result<uint64_t, base::Report> power_of_two_aligned_volume(std::span<const TaggedAxis> axes);

struct BufferShape {
  TaggedShape chip_shape;
  TaggedShape cluster_shape;
  TaggedShape partitioning_shape;
  TaggedShape in_slice_shape;
  TaggedShape tail_shape;
  uint64_t tail_shape_alignment = 0;

  // --- axes ------------------------------------------------------------------------------
  std::array<const TaggedShape*, 5> parts() const;
  std::array<TaggedShape*, 5> parts();
  // The axis at a position; none (or, for index, a broken invariant) past the last axis.
  const TaggedAxis* get(uint8_t position) const;
  TaggedAxis* get_mut(uint8_t position);
  const TaggedAxis& index(uint8_t position) const;
  TaggedAxis& index_mut(uint8_t position);
  std::size_t ndim() const;
  // Whether a part holds an axis of the same tag and size.
  bool contains_axis(const TaggedAxis& axis) const;
  std::vector<const TaggedAxis*> all_axes() const;
  std::vector<uint64_t> iter_sizes() const;
  std::vector<const TaggedAxis*> iter_in_slice_and_tail() const;
  // The sizes of the parts' axes, parts in the order given.
  static std::vector<uint64_t> part_sizes(std::span<const TaggedShape* const> parts);
  // Copies of the axes at the positions, in their order; a position past the axes is a
  // broken invariant.
  std::vector<TaggedAxis> permuted_axes(std::span<const uint8_t> order) const;
  // A position past the axes is a broken invariant.
  void remove_axis(uint64_t position);

  // --- volumes ---------------------------------------------------------------------------
  base::Result<uint64_t, base::Report> chip_volume() const;
  base::Result<uint64_t, base::Report> cluster_volume() const;
  base::Result<uint64_t, base::Report> partitioning_volume() const;
  // The product of the tail sizes (T), and T rounded up to a multiple of the alignment (not
  // rounded for 0; an empty tail with alignment a has aligned volume a).
  base::Result<uint64_t, base::Report> tail_volume() const;
  base::Result<uint64_t, base::Report> aligned_tail_volume() const;
  base::Result<uint64_t, base::Report> slice_volume() const;
  base::Result<uint64_t, base::Report> volume_per_cluster() const;
  base::Result<uint64_t, base::Report> volume_per_chip() const;
  // The elements of the whole buffer, padding included.
  base::Result<uint64_t, base::Report> volume() const;
  base::Result<uint64_t, base::Report> tail_padding() const;
  // An alignment of 0 is an error.
  base::Result<bool, base::Report> has_tail_padding() const;
  // The bytes of volume() elements: by the element's size (RawInt5 and RawInt9 stop), or as a
  // host buffer stores them.
  base::Result<uint64_t, base::Report> size_in_bytes(const ElementType& element_type) const;
  base::Result<uint64_t, base::Report> buffer_size_in_bytes(const ElementType& element_type) const;
  // The chip, cluster and partitioning volumes against the configured numbers of chips,
  // clusters and slices; the first mismatch is the error.
  base::Result<void, base::Report> validate_against_global_config() const;

  // --- strided forms (base 0, the axes' tags kept) ---------------------------------------
  // The five parts: the tail dense, the in-slice axes from the aligned tail volume, the
  // partitioning, cluster and chip axes growing by their power-of-two padded sizes.
  base::Result<BufferStridedShape, base::Report> to_buffer_strided_shape() const;
  // All axes: the outer parts dense over their sizes times the slice volume, the in-slice
  // axes dense times the aligned tail volume, the tail dense.
  base::Result<StridedAxes, base::Report> to_strided_shape() const;
  // The same without the chip and cluster axes.
  base::Result<StridedAxes, base::Report> to_cluster_strided_shape() const;
  // The chip axes dense times the volume per chip; the chip and cluster axes dense times the
  // volume per cluster.
  base::Result<StridedAxes, base::Report> chip_strided_axes() const;
  base::Result<StridedAxes, base::Report> chip_cluster_strided_axes() const;
  // The in-slice and tail axes: the tail dense, the in-slice axes from the aligned tail volume
  // (the alignment must not be 0).
  base::Result<StridedAxes, base::Report> in_slice_strides() const;
  // All axes, the outer parts stepping by one slice address space in elements of the type.
  base::Result<StridedAxes, base::Report> to_sram_strided_shape(const ElementType& element_type) const;
  // The sizes and strides of to_buffer_strided_shape, offset 0.
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> to_shape_with_stride() const;
  // (size, stride) of the in-slice or tail axis the selector names among them: "invalid axis"
  // when it names none.
  base::Result<std::pair<uint64_t, uint64_t>, base::Report> in_slice_axis_size_and_stride(
      const AxisSelector& position) const;

  // --- rewrites (in place; the copying forms return a rewritten copy) --------------------
  // Drops the axes of size 1 (size 0 stays).
  void squeeze();
  BufferShape squeezed() const;
  // One partitioning axis keeps its tag with its size padded to a power of two; other
  // partitionings become one untagged axis of the partitioning volume.
  base::Result<void, base::Report> collapse_partitioning();
  // One tail axis keeps its tag with the aligned tail volume as size; another tail becomes one
  // untagged axis of that volume.
  base::Result<void, base::Report> collapse_tail();
  base::Result<BufferShape, base::Report> collapsed_tail() const;
  // A tail of other than one axis becomes one untagged axis of the tail volume.
  base::Result<void, base::Report> merge_tail();
  // The innermost tail axis (or a new axis "last") and the alignment times the factor.
  base::Result<void, base::Report> scale_up_tail(uint64_t factor);
  // The innermost tail axis and the alignment divided by the factor; errors leave the shape
  // unchanged.
  base::Result<void, base::Report> scale_down_tail(uint64_t factor, bool round_up);
  // The alignment becomes the SRAM access width in elements of the type when that leaves the
  // SRAM layout unchanged; the outer tail axes above the first aligned inner run move to the
  // in-slice part; an empty tail gets one "dummy" axis of size 1.
  base::Result<void, base::Report> fit_tail_to_element_type(const std::optional<ElementType>& element_type);
  // Regroups the in-slice and tail axes by whether their in-slice stride is a multiple of the
  // new alignment, until that settles, and takes the new alignment.
  base::Result<void, base::Report> realign_tail(uint64_t alignment);
  // Merges neighbouring axes of one label within each part, then, for an unpadded tail, the
  // innermost in-slice axes into the outermost tail axis while they continue it.
  base::Result<void, base::Report> normalize();

  // The tail as one axis of the aligned tail volume whose tag files the packed tail axes (an
  // empty tail as one axis anonymT(0) of size 1) in a new packing table, which is given.
  base::Result<Packing, base::Report> pack_tail();
  base::Result<std::pair<BufferShape, Packing>, base::Report> packed_tail() const;
  // Both shapes' axes cut at the boundaries either has (split_common_axes).
  base::Result<void, base::Report> split_common_axes_with(BufferShape& other);
  // Cut to common axes (with the other's tail when the aligned tail volumes agree), the
  // in-slice axes of size above 1 of both, sorted by tag and size, are the same.
  base::Result<bool, base::Report> in_slice_matches(const BufferShape& other) const;

  friend bool operator==(const BufferShape&, const BufferShape&) = default;
  friend fmt::appender format_display(fmt::appender out, const BufferShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const BufferShape& shape);
};
VL_RECORD(BufferShape, "BufferShape", chip_shape, cluster_shape, partitioning_shape, in_slice_shape, tail_shape,
          tail_shape_alignment)
VL_JSON_FIELD_RULES(BufferShape, base::json::defaulted("chip_shape"), base::json::defaulted("cluster_shape"))

// A buffer shape as a shape that split_common_axes cuts, part by part.
class BufferShapeSplit final : public SplitAxes {
 public:
  explicit BufferShapeSplit(BufferShape& shape) : shape_(shape) {}
  std::vector<TaggedAxis> axes() const override;
  base::Result<void, base::Report> apply_split(std::span<const TaggedAxis> refined) override;

 private:
  BufferShape& shape_;
};

}  // namespace npu_ir_common
