/*
 * Relates axis labels and logical axes to the strides of a memory layout. build_projection first
 * turns a buffer shape into its strided form, then hands the parts to resolve_selection once per
 * logical axis. That function looks for the two halves of a split label first and falls back to a
 * range of tag strides when there are none. The other two functions are sort keys on the label
 * prefix.
 */
#include "npu-ir-common/shape/placement/label_keys.h"

#include <algorithm>

#include "base/arith.h"
#include "npu-ir-common/axis/axis_orderings.h"
#include "npu-ir-common/axis/axis_tag_match.h"
#include "npu-ir-common/axis/label_text.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"

namespace npu_ir_common {

namespace {


// The size test demands the bare label plus two characters: for "a", "a/o" matches, while "a/b/o"
// does not although it starts and ends right.
bool is_half_of(const StridedAxis& axis, std::string_view label) {
  const AxisTagLabel* own = axis.tag.find_label();
  if (own == nullptr) return false;
  const std::string_view text = own->text();
  return (text.ends_with("/o") || text.ends_with("/i")) && text.size() == label.size() + 2 && text.starts_with(label);
}

// A negative stride becomes 0, so such a piece adds nothing to a position.
uint64_t memory_stride(const StridedAxis& axis) { return axis.stride < 0 ? 0 : static_cast<uint64_t>(axis.stride); }

}  // namespace

bool label_prefix_less(std::string_view a, std::string_view b) { return base_label(a) < base_label(b); }

std::optional<int64_t> min_stride_of_label(std::span<const StridedAxes* const> parts,
                                           std::optional<std::string_view> label) {
  if (!label) return std::nullopt;
  std::optional<int64_t> smallest;
  for (const StridedAxes* part : parts) {
    for (const StridedAxis& axis : part->axes) {
      const AxisTagLabel* own = axis.tag.find_label();
      if (own == nullptr || base_label(own->text()) != *label) continue;
      // The comparison is signed, so a negative stride counts as smaller than 0 or a positive one.
      if (!smallest || axis.stride < *smallest) smallest = axis.stride;
    }
  }
  return smallest;
}

SelectionPieces resolve_selection(std::span<const StridedAxes* const> parts, const TaggedAxis& selection) {
  SelectionPieces pieces;
  const AxisTagLabel* label = selection.tag.find_label();
  std::vector<const StridedAxis*> halves;
  if (label != nullptr) {
    for (const StridedAxes* part : parts) {
      for (const StridedAxis& axis : part->axes) {
        if (is_half_of(axis, label->text())) halves.push_back(&axis);
      }
    }
  }
  if (!halves.empty()) {
    // Each half covers the positions of the halves inside it.
    std::vector<uint64_t> covered(halves.size(), 1);
    // Runs from the last half to the first: halves of sizes 4 and 8 get divisors 8 and 1, so
    // position 19 is step 2 of the first and step 3 of the second.
    for (std::size_t j = halves.size() - 1; j > 0; --j) {
      covered[j - 1] = base::saturating_mul(covered[j], halves[j]->size);
    }
    for (std::size_t j = 0; j < halves.size(); ++j) {
      pieces.strides.push_back(memory_stride(*halves[j]));
      pieces.divisors.push_back(covered[j]);
    }
    return pieces;
  }
  // At least 1, because s divides the tag strides below.
  const uint64_t s = std::max<uint64_t>(selection.tag.integer_stride_or_one(), 1);
  // The product is taken in 128 bits, as two 64-bit factors could overflow and cut the range
  // short.
  const unsigned __int128 end = static_cast<unsigned __int128>(s) * selection.size;
  std::vector<const StridedAxis*> found;
  for (const StridedAxes* part : parts) {
    for (const StridedAxis& axis : part->axes) {
      const uint64_t t = axis.tag.integer_stride_or_one();
      // With s = 2 and size 12 the range is [2, 24): tag strides 2 and 8 are taken with divisors 1
      // and 4, while 24 is left out.
      if (has_same_label(axis.tag, selection.tag) && t >= s && t < end) found.push_back(&axis);
    }
  }
  stable_sort_by(found, OuterFirstByTagStride{});
  for (const StridedAxis* axis : found) {
    pieces.strides.push_back(memory_stride(*axis));
    pieces.divisors.push_back(axis->tag.integer_stride_or_one() / s);
  }
  return pieces;
}

base::Result<std::vector<SelectionPieces>, base::Report> build_projection(const BufferShape& buffer,
                                                                          std::span<const TaggedAxis> selections) {
  const BufferStridedShape strided = VL_TRY(buffer.to_buffer_strided_shape());
  // These pointers refer to the local strided form, which has to live until the loop ends; the
  // pieces hold plain numbers and outlive it.
  const std::array<const StridedAxes*, 5> parts = strided.parts();
  std::vector<SelectionPieces> resolved;
  resolved.reserve(selections.size());
  for (const TaggedAxis& selection : selections) resolved.push_back(resolve_selection(parts, selection));
  return resolved;
}

}  // namespace npu_ir_common
