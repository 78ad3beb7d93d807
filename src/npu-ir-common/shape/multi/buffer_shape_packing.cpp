// A buffer shape's tail packed into one axis through the multi-part machinery, and buffer
// shapes cut to common axes.
#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir_common {
namespace {

base::Result<void, base::Report> split_pair(BufferShape& first, BufferShape& second) {
  BufferShapeSplit first_split(first);
  BufferShapeSplit second_split(second);
  // Both shapes go into one split, so each is cut where the other has a boundary. Callers read the
  // result from `first` and `second`, which are changed in place.
  SplitAxes* const shapes[] = {&first_split, &second_split};
  return split_common_axes(shapes, {});
}

// The in-slice axes of size above 1, by tag, then size.
std::vector<TaggedAxis> sorted_in_slice(const BufferShape& shape) {
  std::vector<TaggedAxis> axes;
  for (const TaggedAxis& axis : shape.in_slice_shape.inner) {
    // An axis of size 1 holds a single position, so shapes that differ only by such axes still
    // compare equal.
    if (axis.size != 1) axes.push_back(axis);
  }
  // Sorting makes the comparison in in_slice_matches independent of the axis order.
  std::sort(axes.begin(), axes.end(),
            [](const TaggedAxis& a, const TaggedAxis& b) { return std::tie(a.tag, a.size) < std::tie(b.tag, b.size); });
  return axes;
}

}  // namespace

base::Result<Packing, base::Report> BufferShape::pack_tail() {
  const uint64_t aligned = VL_TRY(aligned_tail_volume());
  MultiShape tail = MultiShape::from_axes(tail_shape.inner, AxisClass::InSlice, true);
  std::vector<MultiShapeAxis>& axes = *VL_TRY(tail.class_axes_mut(AxisClass::InSlice));
  if (axes.empty()) axes.push_back(MultiShapeAxis::new_axis(OrigKind{}, AxisTag::anonym(AnonymKind::T, 0), 0, 1));
  if (aligned == 0) {
    return base::unexpected(base::Report(fmt::format("the tail of {} has no positions to pack", *this)));
  }
  // The exchange empties the class list of `tail`; from here on `tail` only supplies the packing
  // table that the slice works with.
  MultiShapeAxis packed = MultiShapeAxis::pack_axes(std::exchange(axes, {}));
  VL_TRY(packed.slice(&tail.packing, 0, aligned));
  packed.flatten();
  Packing packing;
  AxisTag tag = VL_TRY(MultiShape::register_packing(packing, std::move(packed)));
  // The tail is replaced only after the last step that can fail, so an error leaves the old one in
  // place. The new axis has the aligned size, and its tag is the key of the packed axis in the
  // returned table.
  tail_shape.inner = {TaggedAxis{std::move(tag), aligned}};
  return packing;
}

base::Result<std::pair<BufferShape, Packing>, base::Report> BufferShape::packed_tail() const {
  BufferShape copy = *this;
  Packing packing = VL_TRY(copy.pack_tail());
  return std::pair{std::move(copy), std::move(packing)};
}

base::Result<void, base::Report> BufferShape::split_common_axes_with(BufferShape& other) {
  return split_pair(*this, other);
}

base::Result<bool, base::Report> BufferShape::in_slice_matches(const BufferShape& other) const {
  // The split rewrites both shapes, so it works on copies.
  BufferShape mine = *this;
  BufferShape theirs = other;
  const uint64_t my_tail = VL_TRY(mine.aligned_tail_volume());
  const uint64_t their_tail = VL_TRY(theirs.aligned_tail_volume());
  // Tails of equal aligned volume count as the same here. Sharing one tail keeps a mere difference
  // in how they are divided from affecting the split.
  if (my_tail == their_tail) mine.tail_shape = theirs.tail_shape;
  VL_TRY(split_pair(mine, theirs));
  return sorted_in_slice(mine) == sorted_in_slice(theirs);
}

}  // namespace npu_ir_common
