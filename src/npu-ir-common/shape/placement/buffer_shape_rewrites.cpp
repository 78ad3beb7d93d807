// Rewrites of a buffer shape's parts and tail. Each computes what it needs before it changes
// anything, so that an error leaves the shape as it was.
#include <algorithm>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir_common {

namespace {

// Changes how a buffer shape is divided into axes, mostly around the tail, whose volume and
// alignment decide where the in-slice strides begin. The collapse and merge methods replace a part
// by a single axis, the scale methods change the innermost tail axis together with the alignment,
// and fit_tail_to_element_type, realign_tail and normalize move axes or sizes across the border
// between in-slice and tail. realign_tail and fit_tail_to_element_type take their decisions from
// the strided forms, so a change to those layouts also changes which rewrites happen here.
base::Report rewrite_overflow(const BufferShape& shape, std::string_view rewrite, uint64_t factor) {
  return base::Report(fmt::format("{} of the buffer shape {} by {} exceeds 64 bits", rewrite, shape, factor));
}

base::Report no_alignment(const BufferShape& shape) {
  return base::Report(fmt::format("the buffer shape {} has no tail alignment (0)", shape));
}

// One axis of the part keeps its tag with the new size; any other part becomes one untagged
// axis of that size.
void collapse_part(TaggedShape& part, uint64_t single_size, uint64_t collapsed_size) {
  // An empty part takes the second branch too, so it gains an untagged axis.
  if (part.inner.size() == 1) {
    part.inner.front().size = single_size;
  } else {
    part.inner = {TaggedAxis{NoneTag{}, collapsed_size}};
  }
}

}  // namespace

void BufferShape::squeeze() {
  // Size 1 adds nothing to a product, but dropping an axis of size 0 would turn an empty volume
  // into a nonzero one.
  for (TaggedShape* part : parts()) std::erase_if(part->inner, [](const TaggedAxis& axis) { return axis.size == 1; });
}

BufferShape BufferShape::squeezed() const {
  BufferShape copy = *this;
  copy.squeeze();
  return copy;
}

base::Result<void, base::Report> BufferShape::collapse_partitioning() {
  const uint64_t volume = VL_TRY(partitioning_volume());
  // [p=3] becomes [p=4], while [p=3] with [q=2] becomes one untagged axis of 4 * 2 = 8.
  const uint64_t single =
      partitioning_shape.inner.size() == 1 ? *power_of_two_padded(partitioning_shape.inner[0].size) : volume;
  collapse_part(partitioning_shape, single, volume);
  return {};
}

base::Result<void, base::Report> BufferShape::collapse_tail() {
  // The padding becomes part of the axis: [w=6] with alignment 8 turns into [w=8], and the
  // alignment stays 8.
  const uint64_t aligned = VL_TRY(aligned_tail_volume());
  collapse_part(tail_shape, aligned, aligned);
  return {};
}

base::Result<BufferShape, base::Report> BufferShape::collapsed_tail() const {
  BufferShape copy = *this;
  VL_TRY(copy.collapse_tail());
  return copy;
}

base::Result<void, base::Report> BufferShape::merge_tail() {
  if (tail_shape.inner.size() == 1) return {};
  // This is the volume without padding, unlike in collapse_tail: sizes [2, 3] with alignment 8
  // become one axis of 6, still padded to 8. An empty tail becomes an axis of size 1.
  const uint64_t volume = VL_TRY(tail_volume());
  tail_shape.inner = {TaggedAxis{NoneTag{}, volume}};
  return {};
}

base::Result<void, base::Report> BufferShape::scale_up_tail(uint64_t factor) {
  // Both products are checked before either field is written. Scaling [w=6] with alignment 8 by 2
  // gives [w=12] with alignment 16, so the share of padding is kept.
  const std::optional<uint64_t> alignment = base::checked_mul(tail_shape_alignment, factor);
  const std::optional<uint64_t> size =
      tail_shape.inner.empty() ? std::optional(factor) : base::checked_mul(tail_shape.inner.back().size, factor);
  if (!alignment || !size) return base::unexpected(rewrite_overflow(*this, "scaling up the tail", factor));
  if (tail_shape.inner.empty()) {
    tail_shape.inner.push_back(TaggedAxis{AxisTag::label_stride(AxisTagLabel::shared("last"), 1), *size});
  } else {
    tail_shape.inner.back().size = *size;
  }
  tail_shape_alignment = *alignment;
  return {};
}

base::Result<void, base::Report> BufferShape::scale_down_tail(uint64_t factor, bool round_up) {
  // Must come first, since the remainders and divisions below use the factor as divisor.
  if (factor == 0) return base::unexpected(base::Report("scale factor should be positive"));
  // An alignment of 0 passes for any factor and stays 0.
  if (tail_shape_alignment % factor != 0) {
    return base::unexpected(base::Report(
        fmt::format("tail_shape_alignment {} should be multiple of scale factor {}", tail_shape_alignment, factor)));
  }
  if (tail_shape.inner.empty()) {
    // An empty tail counts as volume 1, which divides exactly only by 1; with round_up it rounds
    // back up to 1, so just the alignment changes.
    if (!round_up && factor != 1) return base::unexpected(base::Report("tail shape axis should exist to scale down"));
    tail_shape_alignment /= factor;
    return {};
  }
  uint64_t& size = tail_shape.inner.back().size;
  if (!round_up && size % factor != 0) {
    return base::unexpected(
        base::Report(fmt::format("last_axis.size {} should be multiple of scale factor {}", size, factor)));
  }
  // Size 7 by factor 2 gives 3 + 1 = 4. The extra 1 arises only with round_up, as the check above
  // rejected other remainders. Adding it after the division avoids the overflow that size + factor
  // - 1 could hit.
  size = size / factor + (size % factor != 0 ? 1 : 0);
  tail_shape_alignment /= factor;
  return {};
}

base::Result<void, base::Report> BufferShape::fit_tail_to_element_type(const std::optional<ElementType>& element_type) {
  if (element_type) {
    const uint64_t bits = uint64_t{npu_config::global_config().sram_access_width} * 8;
    const uint64_t width = element_bit_width(*element_type);
    if (bits % width != 0) base::panic_unwrap_none();
    const uint64_t access = bits / width;
    if (access != tail_shape_alignment) {
      BufferShape aligned = *this;
      aligned.tail_shape_alignment = access;
      const StridedAxes current = VL_TRY(to_sram_strided_shape(*element_type));
      // The outer strides are fixed by the address space and the tail is dense, so only in-slice
      // strides can differ. With an in-slice axis of size 2, a tail of 64 allows going from
      // alignment 64 to 32, but a tail of 32 does not, as that axis would step by 32 instead of
      // 64.
      if (current == VL_TRY(aligned.to_sram_strided_shape(*element_type))) tail_shape_alignment = access;
    }
  }
  std::vector<TaggedAxis>& tail = tail_shape.inner;
  if (!tail.empty()) {
    if (tail_shape_alignment == 0) return base::unexpected(no_alignment(*this));
    // The fewest innermost axes whose product is a multiple of the alignment stay.
    uint64_t product = 1;
    for (std::size_t kept = 0; kept < tail.size(); ++kept) {
      // For tail sizes [2, 4, 8] and alignment 8, the product is 8 once one axis is kept, so 2 and
      // 4 move. With alignment 1 the test holds at once and the whole tail moves.
      if (product % tail_shape_alignment == 0) {
        const auto moved = tail.end() - static_cast<std::ptrdiff_t>(kept);
        // The moved axes go to the inner end of the in-slice part, which keeps the overall axis
        // order. They are copied before the erase destroys them.
        in_slice_shape.inner.insert(in_slice_shape.inner.end(), tail.begin(), moved);
        tail.erase(tail.begin(), moved);
        break;
      }
      const std::optional<uint64_t> next = base::checked_mul(product, tail[tail.size() - 1 - kept].size);
      if (!next) break;
      product = *next;
    }
  }
  // Reached with an empty tail either from the start or because alignment 1 moved every axis out.
  if (tail.empty()) tail.push_back(TaggedAxis{AxisTag::label_stride(AxisTagLabel::shared("dummy"), 1), 1});
  return {};
}

base::Result<void, base::Report> BufferShape::realign_tail(uint64_t alignment) {
  if (alignment == 0) return base::unexpected(no_alignment(*this));
  // Each pass regroups by the strides of the previous grouping; it settles within a pass per
  // axis, and a grouping that does not is an error rather than an endless loop.
  const std::size_t passes = ndim() + 2;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    const BufferShape before = *this;
    const StridedAxes layout = VL_TRY(in_slice_strides());
    const uint64_t unaligned = VL_TRY(tail_volume());
    // A padded tail is not regrouped in this pass, because its padding belongs to no axis and
    // would be lost; only the alignment changes, and the next pass looks again.
    if (unaligned == VL_TRY(aligned_tail_volume())) {
      TaggedShape in_slice;
      TaggedShape tail;
      for (const StridedAxis& axis : layout.axes) {
        // From in-slice sizes [3, 2], tail [4] and alignment 4 to alignment 8, the strides are 8,
        // 4 and 1, so 2 joins the tail, giving [3] and [2, 4]. Layout order runs outermost first,
        // so each group keeps its order.
        TaggedShape& part = static_cast<uint64_t>(axis.stride) % alignment == 0 ? in_slice : tail;
        part.inner.push_back(TaggedAxis{axis.tag, axis.size});
      }
      in_slice_shape = std::move(in_slice);
      tail_shape = std::move(tail);
    }
    tail_shape_alignment = alignment;
    // Comparing the whole shape covers the alignment too, so a pass that changed just that is
    // followed by another.
    if (*this == before) return {};
  }
  return base::unexpected(
      base::Report(fmt::format("realigning the tail of the buffer shape {} to {} does not settle", *this, alignment)));
}

base::Result<void, base::Report> BufferShape::normalize() {
  for (TaggedShape* part : parts()) part->merge_label_axes();
  if (tail_shape_alignment == 0) return base::unexpected(no_alignment(*this));
  // With padding, the innermost in-slice axis does not continue the tail: a tail of 6 with
  // alignment 8 is followed by a step of 8, so merging would change the layout.
  if (VL_TRY(tail_volume()) % tail_shape_alignment != 0) return {};
  std::vector<TaggedAxis>& in_slice = in_slice_shape.inner;
  std::vector<TaggedAxis>& tail = tail_shape.inner;
  while (!in_slice.empty() && !tail.empty() && continues_axis(in_slice.back().tag, tail.front())) {
    const std::optional<uint64_t> size = base::checked_mul(tail.front().size, in_slice.back().size);
    // A product beyond 64 bits ends the merging without an error, and the axes merged so far stay
    // merged.
    if (!size) break;
    // The tail axis keeps its own tag and grows by the in-slice size, so the tail volume stays a
    // multiple of the alignment. The next round tests the enlarged axis.
    tail.front().size = *size;
    in_slice.pop_back();
  }
  return {};
}

}  // namespace npu_ir_common
