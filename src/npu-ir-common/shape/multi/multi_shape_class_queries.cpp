// Questions about one class of a multi-part shape (volumes, strides, divisibility, positions)
// and placing new axes into a class.
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/internal/multi_axis_rewrites.h"
#include "npu-ir-common/internal/multi_shape_overflow.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {
namespace {

using multi_axis::product_of_volumes;

// Turns an overflow into an error that names the whole shape instead of letting the product wrap.
base::Result<uint64_t, base::Report> checked_product(const MultiShape& shape, uint64_t a, uint64_t b) {
  const std::optional<uint64_t> product = base::checked_mul(a, b);
  if (!product) return base::unexpected(positions_overflow(shape));
  return *product;
}

}  // namespace

base::Report positions_overflow(const MultiShape& shape) {
  return base::Report(fmt::format("the multi-shape {} spans more element positions than 64 bits count", shape));
}

// Multiplies the volumes class by class and gives 1 for a shape without classes. The product
// inside a class and the product across classes can each fail.
base::Result<uint64_t, base::Report> MultiShape::volume() const {
  uint64_t volume = 1;
  for (const ClassEntry& entry : shape) {
    const uint64_t class_volume = VL_TRY(product_of_volumes(entry.axes));
    volume = VL_TRY(checked_product(*this, volume, class_volume));
  }
  return volume;
}

base::Result<uint64_t, base::Report> MultiShape::volume_of_classes(AxisClass axis_class) const {
  return product_of_volumes(axes_of_class(axis_class));
}

base::Result<uint64_t, base::Report> MultiShape::in_slice_volume() const {
  return volume_of_classes(AxisClass::InSlice);
}

base::Result<uint64_t, base::Report> MultiShape::chip_cluster_volume() const {
  const uint64_t chips = VL_TRY(volume_of_classes(AxisClass::Chip));
  const uint64_t clusters = VL_TRY(volume_of_classes(AxisClass::Cluster));
  return checked_product(*this, chips, clusters);
}

// Counts the plain axes of tile kind alone, by their size, and gives 1 when the class has none.
base::Result<uint64_t, base::Report> MultiShape::tile_volume(AxisClass axis_class) const {
  uint64_t volume = 1;
  for (const MultiShapeAxis& axis : axes_of_class(axis_class)) {
    const auto* plain = std::get_if<PlainAxis>(&axis);
    if (plain != nullptr && std::holds_alternative<TileKind>(plain->kind)) {
      volume = VL_TRY(checked_product(*this, volume, plain->axis.size));
    }
  }
  return volume;
}

// The stride is the product of the volumes inside the axis: in a class of volumes 2, 4, 8 the
// middle axis has stride 8 and the outer one 32. The axis is matched by value from the inside, so
// the innermost of equal axes answers. An axis of volume 0 further in makes the result 0, which
// callers must rule out before dividing by it.
base::Result<uint64_t, base::Report> MultiShape::axis_stride(AxisClass axis_class, const MultiShapeAxis& axis) const {
  const std::span<const MultiShapeAxis> axes = axes_of_class(axis_class);
  uint64_t stride = 1;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    if (*it == axis) return stride;
    stride = VL_TRY(checked_product(*this, stride, it->volume()));
  }
  return base::unexpected(base::Report(fmt::format("cannot find axis {}", axis)));
}

// Gives the innermost axis at which the volume accumulated from the inside is a multiple of
// `divisor`, which may be more than the divisor itself. Volumes 2, 6, 4 with divisor 8 give 4,
// then 24, hence position 1. None means that no such product is a multiple, as for an empty class.
base::Result<std::optional<MultiShape::PositionedAxis>, base::Report> MultiShape::divisible_prefix(
    AxisClass axis_class, uint64_t divisor) const {
  if (divisor == 0) {
    return base::unexpected(base::Report(fmt::format("the class {} cannot be divided by 0", axis_class)));
  }
  const std::span<const MultiShapeAxis> axes = axes_of_class(axis_class);
  uint64_t extent = 1;
  for (std::size_t k = axes.size(); k > 0; --k) {
    extent = VL_TRY(checked_product(*this, extent, axes[k - 1].volume()));
    if (extent % divisor == 0) return std::optional<PositionedAxis>(PositionedAxis{k - 1, &axes[k - 1]});
  }
  return std::optional<PositionedAxis>();
}

base::Result<std::optional<MultiShape::PositionedAxis>, base::Report> MultiShape::class_volume_split(
    AxisClass axis_class, uint64_t value) const {
  const std::span<const MultiShapeAxis> axes = axes_of_class(axis_class);
  for (const MultiShapeAxis& axis : axes) {
    // Volumes of 0 are turned away before the loop below, where they would be divisors.
    if (axis.volume() == 0) {
      return base::unexpected(
          base::Report(fmt::format("the axis {} of class {} has no positions to divide by", axis, axis_class)));
    }
  }
  // At step k, `inner` is the volume of axis k and everything inside it. The result is the
  // outermost axis for which that volume divides `value`: with volumes 2, 4, 8 and value 24, 64
  // and 32 fail and 8 divides, so position 2 is given.
  uint64_t inner = VL_TRY(volume_of_classes(axis_class));
  for (std::size_t k = 0; k < axes.size(); ++k) {
    const uint64_t volume = axes[k].volume();
    // Unit axes are passed over, so the position names an axis that really contributes to the
    // volume.
    if (volume != 1 && value % inner == 0) return std::optional<PositionedAxis>(PositionedAxis{k, &axes[k]});
    inner /= volume;
  }
  return std::optional<PositionedAxis>();
}

base::Result<MultiShape::PositionedAxis, base::Report> MultiShape::axis_of_class_at(AxisClass axis_class, bool from_end,
                                                                                    std::size_t index) const {
  const std::span<const MultiShapeAxis> axes = axes_of_class(axis_class);
  // Checked before the subtraction below, which would wrap for an index past the end. Counting
  // from the end, index 0 is the innermost axis.
  if (index >= axes.size()) return base::unexpected(base::Report("i < shape.len() (false) != true (true)"));
  const std::size_t position = from_end ? axes.size() - 1 - index : index;
  return PositionedAxis{position, &axes[position]};
}

// Returns the accumulated volume, not the alignment. With in-slice volumes 3, 4, 2 and alignment 6
// the products are 2, 8 and 24, and 24 is the first multiple of 6. An empty class has no aligned
// part and gives the error at the end.
base::Result<uint64_t, base::Report> MultiShape::tail_aligned_volume() const {
  if (tail_alignment == 0) {
    return base::unexpected(base::Report(fmt::format("the tail alignment of {} is 0", *this)));
  }
  const std::span<const MultiShapeAxis> axes = axes_of_class(AxisClass::InSlice);
  uint64_t extent = 1;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    extent = VL_TRY(checked_product(*this, extent, it->volume()));
    if (extent % tail_alignment == 0) return extent;
  }
  return base::unexpected(base::Report("tail_alignment aligned part not found"));
}

// Looks through the axes of the classes only; the entries filed in the packing map are not
// searched here.
bool MultiShape::refers_to(const AxisTag& tag) const {
  for (const ClassEntry& entry : shape) {
    for (const MultiShapeAxis& axis : entry.axes) {
      if (axis.is_pack_alias_of(tag)) return true;
    }
  }
  return false;
}

base::Result<void, base::Report> MultiShape::push_front_axis(AxisClass axis_class, MultiShapeAxis axis) {
  return insert_axis(axis_class, 0, std::move(axis));
}

// An index equal to the length appends, and a larger one panics. The insertion can reallocate the
// vector, so pointers and spans taken from the class earlier must be fetched again.
base::Result<void, base::Report> MultiShape::insert_axis(AxisClass axis_class, std::size_t index, MultiShapeAxis axis) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  if (index > axes->size()) {
    base::panic(fmt::format("insertion index (is {}) should be <= len (is {})", index, axes->size()));
  }
  axes->insert(axes->begin() + static_cast<std::ptrdiff_t>(index), std::move(axis));
  return {};
}

// Builds an axis of original kind from the tag's label and stride. A tag without an integer stride
// gets stride 1.
MultiShapeAxis MultiShapeAxis::from_labelled_tag(const AxisTag& tag, uint64_t size) {
  return new_axis(OrigKind{}, LabelStrideTag{tag.label(), tag.integer_stride().value_or(1)}, 0, size);
}

MultiShapeAxis MultiShapeAxis::from_tagged_axis(TaggedAxis axis) { return from_labelled_tag(axis.tag, axis.size); }

}  // namespace npu_ir_common
