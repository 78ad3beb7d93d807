// A multi-part shape as a five-part buffer shape: chip, cluster and partitioning classes give
// the first three parts; the innermost in-slice axes whose volume reaches the tail alignment
// become the tail, the rest (after the register-file rows) the in-slice part.
#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "npu-ir-common/internal/multi_axis_rewrites.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir_common {
namespace {

using multi_axis::product_of_volumes;

// The form is a pointer to a member function of the axis, so each caller chooses how a size is
// measured (valid size, volume for full packs, and so on) while order and count stay the same.
template <class Form>
std::vector<TaggedAxis> tagged_axes(std::span<const MultiShapeAxis> axes, Form form) {
  std::vector<TaggedAxis> tagged;
  for (const MultiShapeAxis& axis : axes) tagged.push_back((axis.*form)());
  return tagged;
}

// Depth first, which keeps the leaves outermost first. The pointers reach into the given axis, so
// it must stay in place while they are used. A pack without axes adds nothing.
void collect_leaves(const MultiShapeAxis& axis, std::vector<const MultiShapeAxis*>& leaves) {
  if (const SubShape* sub = axis.if_sub_shape()) {
    for (const MultiShapeAxis& inner : sub->axes) collect_leaves(inner, leaves);
  } else {
    leaves.push_back(&axis);
  }
}

// The tagged axes (the volume for fully packed packs, else the valid size) of the leaves of the
// axes; a pack without leaves stands for itself.
std::vector<TaggedAxis> measured_leaves(std::span<const MultiShapeAxis> axes) {
  std::vector<TaggedAxis> tagged;
  for (const MultiShapeAxis& axis : axes) {
    std::vector<const MultiShapeAxis*> leaves;
    collect_leaves(axis, leaves);
    if (leaves.empty()) leaves.push_back(&axis);
    for (const MultiShapeAxis* leaf : leaves) tagged.push_back(leaf->to_packed_tagged_axis());
  }
  return tagged;
}

// Looks at the axis's own sub-shape only; padding of packs nested inside it does not count.
bool has_trailing_padding(const MultiShapeAxis& axis) {
  const SubShape* sub = axis.if_sub_shape();
  return sub != nullptr && sub->trailing_padding() != 0;
}

base::Report too_wide(const MultiShape& shape) {
  return base::Report(fmt::format("the tail of {} exceeds 64 bits", shape));
}

// Takes in-slice axes from the inner end until their volume is a multiple of the alignment;
// gives them innermost first.
base::Result<std::vector<MultiShapeAxis>, base::Report> collect_tail(std::vector<MultiShapeAxis>& in_slice,
                                                                     uint64_t alignment) {
  std::vector<MultiShapeAxis> tail;
  while (!in_slice.empty()) {
    // The test runs before each axis is taken. With alignment 8 and axes 4, 2, 4, the inner 4 and
    // the 2 are taken (product 8) and the outer 4 stays in the slice. An empty tail counts as
    // volume 1, so alignment 1 takes nothing. If the axes run out first, the volume may fall short
    // of the alignment.
    if (VL_TRY(product_of_volumes(tail)) % alignment == 0) break;
    MultiShapeAxis axis = std::move(in_slice.back());
    in_slice.pop_back();
    if (!axis.is_pack()) {
      tail.push_back(std::move(axis));
    } else if (axis.is_fully_packed() && !tail.empty()) {
      MultiShapeAxis& last = tail.back();
      // Padding can only be folded into another padding-only pack; next to any other axis the pack
      // becomes a tail axis of its own.
      if (!last.is_fully_packed()) {
        tail.push_back(std::move(axis));
        continue;
      }
      // The padding-only pack widens the padding of the one inside it.
      const std::optional<uint64_t> extra = base::checked_mul(last.volume(), axis.volume() - 1);
      // A pack of volume 3 around one of volume 4 adds 4 * 2 = 8 to the inner right padding, which
      // brings it to 12 = 3 * 4.
      SubShape& sub = *last.if_sub_shape();
      const std::optional<uint64_t> rpad = extra ? base::checked_add(sub.rpad, *extra) : std::nullopt;
      if (!rpad) return base::unexpected(base::Report(fmt::format("the padding of {} exceeds 64 bits", last)));
      sub.rpad = *rpad;
    } else if (axis.leading_padding() != 0 || has_trailing_padding(axis)) {
      // A pack with padding of its own goes in whole, as taking it apart would lose that padding.
      tail.push_back(std::move(axis));
    } else {
      axis.clear_aliases();
      axis.set_unnamed_outer(false);
      axis = std::move(axis).with_unnamed_inner(false);
      // The parts come outermost first and the tail is innermost first, hence the reverse
      // iterators. All parts go in at once, even if the inner ones would do: with alignment 8, a
      // pack of 4 and 8 gives a tail of 32.
      std::vector<MultiShapeAxis> parts = std::move(axis).unpack();
      std::move(parts.rbegin(), parts.rend(), std::back_inserter(tail));
    }
  }
  return tail;
}

}  // namespace

// Callable on an rvalue only, since expanding the classes rewrites this shape in place.
base::Result<BufferShape, base::Report> MultiShape::to_buffer_shape() && {
  const uint64_t alignment = tail_alignment;
  // A zero alignment is refused up front because the code below takes remainders by it.
  if (alignment == 0) {
    return base::unexpected(base::Report(fmt::format("{} has a tail alignment of 0", *this)));
  }
  validate();
  // A class the shape lacks stays absent; an expansion that fails would drop the class's axes.
  for (const AxisClass axis_class :
       {AxisClass::Chip, AxisClass::Cluster, AxisClass::Partitioning, AxisClass::InSlice, AxisClass::TrfMacRows}) {
    if (shape.find(axis_class) != nullptr) VL_TRY(expand_class(axis_class));
  }
  const auto measured = [&](AxisClass axis_class) {
    return tagged_axes(axes_of_class(axis_class), &MultiShapeAxis::to_packed_tagged_axis);
  };
  BufferShape buffer;
  buffer.chip_shape.inner = measured(AxisClass::Chip);
  buffer.cluster_shape.inner = measured(AxisClass::Cluster);
  buffer.partitioning_shape.inner = measured(AxisClass::Partitioning);
  // The register-file rows are stored first and the remaining in-slice axes are appended near the
  // end, so the rows stay outermost.
  buffer.in_slice_shape.inner = measured(AxisClass::TrfMacRows);
  buffer.tail_shape_alignment = alignment;
  const std::span<const MultiShapeAxis> in_slice_axes = axes_of_class(AxisClass::InSlice);
  // A copy, because collect_tail removes the axes it takes; what is left over becomes the in-slice
  // remainder.
  std::vector<MultiShapeAxis> in_slice(in_slice_axes.begin(), in_slice_axes.end());

  std::vector<MultiShapeAxis> tail = VL_TRY(collect_tail(in_slice, alignment));
  // These defaults serve an empty tail: it has no leaves, its volume counts as 1, and the tail
  // part ends up without axes.
  bool whole = true;
  bool inner_padding = false;
  if (!tail.empty()) {
    // A padding-only outermost tail axis becomes the padding of the axis inside it.
    if (tail.size() >= 2 && tail.back().is_fully_packed()) {
      // The tail is still innermost first here, so back() is the outermost axis and the one before
      // it lies just inside. An inner volume of 6 under a padding pack of 4 becomes one pack with
      // an extent of 24.
      MultiShapeAxis& inner = tail[tail.size() - 2];
      const std::optional<uint64_t> extent = base::checked_mul(inner.volume(), tail.back().volume());
      if (!extent || inner.volume() == 0) return base::unexpected(too_wide(*this));
      inner = MultiShapeAxis::slice_and_stride({std::move(inner)}, nullptr, 1, 0, *extent);
      tail.pop_back();
    }
    // From here on the tail is outermost first, which front() and begin() + 1 below rely on.
    std::reverse(tail.begin(), tail.end());
    // A single pack need not be kept whole if its padding is smaller than one alignment unit, as
    // the tail alignment then stands for that padding. With alignment 8, size 5 in volume 8 leaves
    // 3 and may be opened; size 5 in volume 16 leaves 11 and may not.
    whole = !(tail.size() == 1 && tail.front().is_pack() && tail.front().volume() - tail.front().size() < alignment);
    // Padding that alignment at the end cannot express: any leading padding, or trailing padding
    // on an axis inside the outermost one.
    inner_padding =
        std::any_of(tail.begin(), tail.end(), [](const MultiShapeAxis& axis) { return axis.leading_padding() != 0; }) ||
        std::any_of(tail.begin() + 1, tail.end(),
                    [](const MultiShapeAxis& axis) { return has_trailing_padding(axis) && !axis.is_fully_packed(); });
  }
  std::vector<TaggedAxis> rest = tagged_axes(in_slice, &MultiShapeAxis::to_tagged_axis);
  if (whole || inner_padding) {
    std::vector<TaggedAxis> leaves = measured_leaves(tail);
    std::optional<uint64_t> leaf_volume = 1;
    for (const TaggedAxis& leaf : leaves)
      leaf_volume = leaf_volume ? base::checked_mul(*leaf_volume, leaf.size) : std::nullopt;
    // Rounds up to the next multiple: 5 with alignment 8 becomes 8. The outer remainder makes the
    // addition 0 for a volume that is already a multiple.
    const std::optional<uint64_t> aligned =
        leaf_volume ? base::checked_add(*leaf_volume, (alignment - *leaf_volume % alignment) % alignment)
                    : std::nullopt;
    if (!aligned) return base::unexpected(too_wide(*this));
    // A leaf of size 0 brings the aligned volume to 0, by which the next step would divide.
    if (*aligned == 0) {
      return base::unexpected(base::Report(fmt::format("the tail {} of {} holds no element", axes_text(tail), *this)));
    }
    const uint64_t tail_volume = VL_TRY(product_of_volumes(tail));
    // Padding worth whole aligned units becomes a dummy in-slice axis. The pack of size 5 and
    // volume 16 from above has leaves of 5, aligned to 8, so 16 / 8 = 2 goes to the slice and the
    // tail keeps 5.
    if (tail_volume % *aligned == 0 && tail_volume / *aligned > 1) {
      rest.push_back(TaggedAxis{DummyTag{}, tail_volume / *aligned});
      buffer.tail_shape.inner = std::move(leaves);
    } else if (tail_volume > *aligned) {
      // The volume is larger but no multiple, such as 24 against 16, so no dummy axis can carry
      // the excess and the tail axes keep their own sizes.
      buffer.tail_shape.inner = tagged_axes(tail, &MultiShapeAxis::to_sized_tagged_axis);
    } else {
      buffer.tail_shape.inner = std::move(leaves);
    }
  } else {
    // Reached only when the tail is a single pack without leading padding, so the sub-shape exists
    // and opening it drops nothing but trailing padding, which the alignment restores.
    buffer.tail_shape.inner = tagged_axes(tail.front().if_sub_shape()->axes, &MultiShapeAxis::to_tagged_axis);
  }
  std::move(rest.begin(), rest.end(), std::back_inserter(buffer.in_slice_shape.inner));
  if (auto valid = buffer.validate_against_global_config(); !valid) {
    return base::unexpected(std::move(valid).error().context(fmt::format("{}", buffer)));
  }
  // The merge waits until the chip, cluster and partitioning counts have been accepted.
  if (inner_padding) VL_TRY(buffer.merge_tail());
  return buffer;
}

}  // namespace npu_ir_common
