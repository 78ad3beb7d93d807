// The strided forms of a buffer shape. Each lays out groups of axes from the innermost: the
// innermost axis of a group steps by the group's unit, each axis outside it by the extent of
// the axes inside it.
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"

namespace npu_ir_common {

namespace {

// Turns the parts of a buffer shape into element strides, either as axis records or as bare size
// and stride lists. axes_of copies tags and sizes with stride 0, then lay_out_sizes fills in the
// strides and returns an extent that can serve as the unit of the next group outward. Groups are
// therefore laid out tail first, then in-slice, then the outer parts. sliced_layout and
// scaled_parts step the outer parts by their plain sizes, while to_buffer_strided_shape and
// to_shape_with_stride pad the partitioning, cluster and chip sizes to powers of two.
enum class Padding : uint8_t { Plain, PowerOfTwo };

base::Report strides_overflow(const BufferShape& shape) {
  return base::Report(fmt::format("the strides of the buffer shape {} exceed the signed 64-bit range", shape));
}

// The axes of the parts in order, stride 0.
StridedAxes axes_of(std::initializer_list<const TaggedShape*> parts) {
  // Stride 0 is a placeholder: a caller that hands out strides must run lay_out over these axes
  // first.
  StridedAxes layout;
  for (const TaggedShape* part : parts) {
    for (const TaggedAxis& axis : part->inner) layout.axes.push_back(StridedAxis{axis.tag, axis.size, 0});
  }
  return layout;
}

// Strides for a group of `count` axes of the sizes `size_at(i)`, innermost first from `unit`,
// handed to `set_stride(i, stride)`; the extent of the group (unit times the product of its
// sizes, padded or not).
template <class SizeAt, class SetStride>
base::Result<uint64_t, base::Report> lay_out_sizes(std::size_t count, SizeAt size_at, SetStride set_stride,
                                                   uint64_t unit, Padding padding, const BufferShape& shape) {
  // Sizes [2, 3, 4] from unit 8 get strides 96, 32, 8 and extent 192 when plain; padded, 3 counts
  // as 4, giving 128, 32, 8 and extent 256. An empty group returns the unit itself.
  uint64_t stride = unit;
  for (std::size_t i = count; i-- > 0;) {
    // The stride in use must fit the signed type of StridedAxis, while the extent returned at the
    // end only has to fit 64 unsigned bits.
    const std::optional<int64_t> signed_stride = base::checked_cast<int64_t>(stride);
    const uint64_t size = size_at(i);
    // A plain size of 0 makes every stride outside it 0, whereas a padded size of 0 counts as 1
    // and leaves the strides growing.
    const std::optional<uint64_t> factor = padding == Padding::Plain ? std::optional(size) : power_of_two_padded(size);
    // The product is checked for the outermost axis too, so an extent beyond 64 bits is an error
    // even when each stride fits.
    const std::optional<uint64_t> next = factor ? base::checked_mul(stride, *factor) : std::nullopt;
    if (!signed_stride || !next) return base::unexpected(strides_overflow(shape));
    set_stride(i, *signed_stride);
    stride = *next;
  }
  return stride;
}

base::Result<uint64_t, base::Report> lay_out(std::span<StridedAxis> group, uint64_t unit, Padding padding,
                                             const BufferShape& shape) {
  return lay_out_sizes(
      group.size(), [&](std::size_t i) { return group[i].size; },
      [&](std::size_t i, int64_t stride) { group[i].stride = stride; }, unit, padding, shape);
}

base::Result<uint64_t, base::Report> nonzero_alignment(const BufferShape& shape) {
  // sliced_layout has no such check of its own, so callers whose result depends on a real
  // alignment run this first.
  if (shape.tail_shape_alignment == 0) {
    return base::unexpected(base::Report(fmt::format("the buffer shape {} has no tail alignment (0)", shape)));
  }
  return shape.tail_shape_alignment;
}

// The outer parts over the in-slice and tail axes: the tail dense, the in-slice axes from the
// aligned tail volume, the outer parts dense from `outer_unit` (the slice volume when none).
base::Result<StridedAxes, base::Report> sliced_layout(const BufferShape& shape,
                                                      std::initializer_list<const TaggedShape*> outer_parts,
                                                      std::optional<uint64_t> outer_unit) {
  std::size_t outer = 0;
  for (const TaggedShape* part : outer_parts) outer += part->inner.size();
  StridedAxes layout = axes_of(outer_parts);
  const StridedAxes inner = axes_of({&shape.in_slice_shape, &shape.tail_shape});
  layout.axes.insert(layout.axes.end(), inner.axes.begin(), inner.axes.end());
  // The span is taken after the insert, which may reallocate the vector and would leave an earlier
  // span dangling.
  const std::span<StridedAxis> all(layout.axes);
  const std::size_t in_slice = shape.in_slice_shape.inner.size();
  // The dense extent is dropped on purpose: the in-slice axes start from the aligned volume, which
  // includes the padding. With in-slice [h=3], tail [w=6] and alignment 8, w steps by 1, h by 8,
  // and a slice holds 24 elements.
  VL_TRY(lay_out(all.subspan(outer + in_slice), 1, Padding::Plain, shape));
  const uint64_t aligned_tail = VL_TRY(shape.aligned_tail_volume());
  const uint64_t slice = VL_TRY(lay_out(all.subspan(outer, in_slice), aligned_tail, Padding::Plain, shape));
  // The outer parts form one group, so with a slice of 24 the axes [c=2] and [p=3] step by 72 and
  // 24. A given outer_unit replaces the 24, but the slice is still laid out before, so its
  // overflow is reported either way.
  VL_TRY(lay_out(all.first(outer), outer_unit.value_or(slice), Padding::Plain, shape));
  return layout;
}

// The parts dense over their sizes, times `unit`.
base::Result<StridedAxes, base::Report> scaled_parts(const BufferShape& shape,
                                                     std::initializer_list<const TaggedShape*> parts, uint64_t unit) {
  StridedAxes layout = axes_of(parts);
  // All the parts count as one run: [c=2] and [k=3] with unit 100 give k stride 100 and c stride
  // 300.
  VL_TRY(lay_out(layout.axes, unit, Padding::Plain, shape));
  return layout;
}

}  // namespace

base::Result<BufferStridedShape, base::Report> BufferShape::to_buffer_strided_shape() const {
  BufferStridedShape strided{axes_of({&chip_shape}),     axes_of({&cluster_shape}), axes_of({&partitioning_shape}),
                             axes_of({&in_slice_shape}), axes_of({&tail_shape}),    tail_shape_alignment};
  // The tail's extent is ignored here, since the in-slice axes step from the aligned tail volume
  // computed next.
  VL_TRY(lay_out(strided.tail_shape.axes, 1, Padding::Plain, *this));
  uint64_t unit = VL_TRY(aligned_tail_volume());
  unit = VL_TRY(lay_out(strided.in_slice_shape.axes, unit, Padding::Plain, *this));
  // The parts must run from the innermost outward because each extent is the next unit. With a
  // slice of 24, [p=3] steps by 24 and fills 4 * 24 = 96, so a cluster axis steps by 96, where
  // to_strided_shape gives 72.
  for (StridedAxes* part : {&strided.partitioning_shape, &strided.cluster_shape, &strided.chip_shape}) {
    unit = VL_TRY(lay_out(part->axes, unit, Padding::PowerOfTwo, *this));
  }
  return strided;
}

base::Result<StridedAxes, base::Report> BufferShape::to_strided_shape() const {
  return sliced_layout(*this, {&chip_shape, &cluster_shape, &partitioning_shape}, std::nullopt);
}

base::Result<StridedAxes, base::Report> BufferShape::to_cluster_strided_shape() const {
  return sliced_layout(*this, {&partitioning_shape}, std::nullopt);
}

base::Result<StridedAxes, base::Report> BufferShape::chip_strided_axes() const {
  return scaled_parts(*this, {&chip_shape}, VL_TRY(volume_per_chip()));
}

base::Result<StridedAxes, base::Report> BufferShape::chip_cluster_strided_axes() const {
  return scaled_parts(*this, {&chip_shape, &cluster_shape}, VL_TRY(volume_per_cluster()));
}

base::Result<StridedAxes, base::Report> BufferShape::in_slice_strides() const {
  // realign_tail regroups by these strides, so it too fails while the current alignment is 0.
  VL_TRY(nonzero_alignment(*this));
  return sliced_layout(*this, {}, std::nullopt);
}

base::Result<StridedAxes, base::Report> BufferShape::to_sram_strided_shape(const ElementType& element_type) const {
  // Widening to 64 bits comes before the multiplication by 8, so the bit count is not formed in a
  // narrower type.
  const uint64_t bits = uint64_t{npu_config::global_config().size_sram_slice_address_space} * 8;
  const uint64_t width = element_bit_width(element_type);
  // The address space must hold a whole number of elements, or the outer stride would be a
  // fraction; a remainder panics instead of returning an error.
  if (bits % width != 0) base::panic_unwrap_none();
  return sliced_layout(*this, {&chip_shape, &cluster_shape, &partitioning_shape}, bits / width);
}

// The sizes and strides of to_buffer_strided_shape, without building its axis records.
base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> BufferShape::to_shape_with_stride() const {
  const std::array<const TaggedShape*, 5> parts{&chip_shape, &cluster_shape, &partitioning_shape, &in_slice_shape,
                                                &tail_shape};
  ShapeWithStride form;
  std::array<std::size_t, 5> first{};
  for (std::size_t p = 0; p < parts.size(); ++p) {
    // Records where each part begins in the flat lists. Parts of 1, 0, 1, 1 and 1 axes begin at 0,
    // 1, 1, 2 and 3.
    first[p] = form.shape.size();
    for (const TaggedAxis& axis : parts[p]->inner) form.shape.push_back(axis.size);
  }
  form.stride.resize(form.shape.size());
  const auto lay_out_part = [&](std::size_t p, uint64_t unit, Padding padding) {
    const std::vector<TaggedAxis>& axes = parts[p]->inner;
    return lay_out_sizes(
        axes.size(), [&](std::size_t i) { return axes[i].size; },
        [&](std::size_t i, int64_t stride) { form.stride[first[p] + i] = static_cast<uint64_t>(stride); }, unit,
        padding, *this);
  };
  VL_TRY(lay_out_part(4, 1, Padding::Plain));
  const uint64_t aligned_tail = VL_TRY(aligned_tail_volume());
  uint64_t unit = VL_TRY(lay_out_part(3, aligned_tail, Padding::Plain));
  // Parts 2, 1 and 0 are partitioning, cluster and chip, taken innermost first with the same
  // padding as in to_buffer_strided_shape; the two methods must change together.
  for (const std::size_t p : {2, 1, 0}) unit = VL_TRY(lay_out_part(p, unit, Padding::PowerOfTwo));
  return std::pair{std::move(form), uint64_t{0}};
}

base::Result<std::pair<uint64_t, uint64_t>, base::Report> BufferShape::in_slice_axis_size_and_stride(
    const AxisSelector& position) const {
  const StridedAxes axes = axes_of({&in_slice_shape, &tail_shape});
  // The selector is resolved while the strides are still 0. The index stays valid for the layout
  // below, which lists the same in-slice and tail axes in the same order.
  const std::optional<std::size_t> k = position.position_in(std::span<const StridedAxis>(axes.axes));
  if (!k || *k >= axes.axes.size()) return base::unexpected(base::Report("invalid axis"));
  // The alignment matters to the in-slice axes only.
  if (*k < in_slice_shape.inner.size()) VL_TRY(nonzero_alignment(*this));
  const StridedAxes layout = VL_TRY(sliced_layout(*this, {}, std::nullopt));
  // With in-slice [h=3], tail [w=6] and alignment 8, h yields (3, 8) and w yields (6, 1).
  const StridedAxis& axis = layout.axes[*k];
  return std::pair{axis.size, static_cast<uint64_t>(axis.stride)};
}

}  // namespace npu_ir_common
