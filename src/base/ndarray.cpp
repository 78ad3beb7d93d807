/*
 * Computes and checks how index tuples map to element offsets, without touching element data.
 * Products of axis lengths go through one overflow-checked helper, and check_extent builds on it
 * to decide whether a layout fits a buffer. Slicing, permuting, broadcasting and reshaping then
 * derive a new layout from one assumed to have passed that check, so they test their own arguments
 * but not the buffer again. Failures come back as NdError values that own copies of the offending
 * shapes, and the text for each kind is written here too.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/debug.h"
#include "base/nd_shape.h"
#include "base/overloaded.h"

namespace base {

namespace {

// Offsets and strides are signed, so byte counts are held to the signed limit rather than to that
// of size_t.
constexpr size_t kMaxBytes = static_cast<size_t>(PTRDIFF_MAX);

// Product of the shape, or nothing when it overflows size_t; 0 for an empty shape even
// when the other axes alone would overflow.
std::optional<size_t> shape_product(std::span<const size_t> shape) {
  // Looking for zero first makes the result independent of axis order: [2^40, 2^40, 0] gives 0,
  // although its first two lengths overflow 64 bits.
  if (std::ranges::find(shape, size_t{0}) != shape.end()) return 0;
  size_t product = 1;
  for (size_t length : shape) {
    if (__builtin_mul_overflow(product, length, &product)) return std::nullopt;
  }
  return product;
}

// SizeList only borrows its items, so an error that outlives the call needs its own copy.
std::vector<size_t> to_vector(SizeList sizes) { return {sizes.begin(), sizes.end()}; }

}  // namespace

fmt::appender format_display(fmt::appender out, const NdError& error) {
  using namespace nd_error;
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const RankMismatch& e) const {
      return fmt::format_to(out, "shape of rank {} and strides of rank {} differ in rank", e.shape_rank,
                            e.strides_rank);
    }
    fmt::appender operator()(const ShapeOverflow& e) const {
      return fmt::format_to(out, "element count of shape {:?} with {}-byte elements overflows the address space",
                            dbg(e.shape), e.element_size);
    }
    fmt::appender operator()(const ExtentOverflow& e) const {
      return fmt::format_to(out, "element offset overflows along axis {}", e.axis);
    }
    fmt::appender operator()(const OutOfBuffer& e) const {
      return fmt::format_to(out, "layout reaches elements {} to {}, outside the buffer of {} elements", e.lowest,
                            e.highest, e.capacity);
    }
    fmt::appender operator()(const AxisOutOfRange& e) const {
      return fmt::format_to(out, "axis {} out of range for rank {}", e.axis, e.rank);
    }
    fmt::appender operator()(const SliceOutOfRange& e) const {
      return fmt::format_to(out, "slice range {}..{} out of the axis of length {}", e.start, e.end, e.length);
    }
    fmt::appender operator()(const ZeroStep& e) const {
      return fmt::format_to(out, "slice step is zero on axis {}", e.axis);
    }
    fmt::appender operator()(const NotPermutation& e) const {
      return fmt::format_to(out, "axes {:?} are not a permutation of {} axes", dbg(e.axes), e.rank);
    }
    fmt::appender operator()(const NotBroadcastable& e) const {
      return fmt::format_to(out, "shape {:?} cannot be broadcast to {:?}", dbg(e.shape), dbg(e.target));
    }
    fmt::appender operator()(const NotContiguous& e) const {
      return fmt::format_to(out, "layout of shape {:?} and strides {:?} is not contiguous", dbg(e.shape),
                            dbg(e.strides));
    }
    fmt::appender operator()(const SizeMismatch& e) const {
      // The requested count is printed first: expected 6 and actual 8 read "element count 8
      // differs from 6".
      return fmt::format_to(out, "element count {} differs from {}", e.actual, e.expected);
    }
  };
  return visit_text(error, Text{out});
}

NdError::NdError() = default;
NdError::NdError(const NdError& other) = default;
NdError::NdError(NdError&& other) noexcept = default;
NdError& NdError::operator=(const NdError& other) = default;
NdError& NdError::operator=(NdError&& other) noexcept = default;
NdError::~NdError() = default;

bool NdError::render_rules(DebugWriter& writer, const NdError& error) { return render_by_rules(writer, error); }

bool NdLayout::is_empty() const { return std::ranges::find(shape, size_t{0}) != shape.end(); }

// Rank 0 gives 1, the empty product. An overflowing product gives 0 just as an empty shape does,
// so is_empty is the test for emptiness.
size_t NdLayout::element_count() const { return shape_product(shape).value_or(0); }

NdResult<size_t> checked_element_count(SizeList shape, size_t element_size) {
  const std::optional<size_t> count = shape_product(shape.span());
  size_t bytes = 0;
  // The product can fit size_t and still be too large. With 8-byte elements and 64-bit sizes, 2^61
  // elements overflow the multiplication, while 2^60 give 2^63 bytes, which only the last
  // comparison rejects.
  if (!count || __builtin_mul_overflow(*count, element_size, &bytes) || bytes > kMaxBytes) {
    return unexpected(nd_error::ShapeOverflow{to_vector(shape), element_size});
  }
  return *count;
}

NdStrides row_major_strides(SizeList shape) {
  NdStrides strides(shape.size(), 0);
  ptrdiff_t stride = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    // Each axis takes the product of the lengths inside it, so the stride is stored before its own
    // length is multiplied in: [2, 3, 4] gives [12, 4, 1].
    strides[i] = stride;
    // Only an empty shape can overflow here; its strides are never followed.
    if (__builtin_mul_overflow(stride, shape[i], &stride)) stride = 0;
  }
  return strides;
}

NdLayout row_major_layout(SizeList shape) {
  return NdLayout{NdDims(shape.begin(), shape.end()), row_major_strides(shape), 0};
}

bool is_row_major_contiguous(const NdLayout& layout) {
  const NdLayout merged = coalesce_axes(layout);
  // Rank 0 after merging means a single element, which is contiguous whatever its strides were. An
  // empty layout also passes, because coalesce_axes gives it stride 1.
  return merged.rank() == 0 || (merged.rank() == 1 && merged.strides[0] == 1);
}

NdResult<void> check_extent(const NdLayout& layout, size_t element_size, size_t byte_length) {
  // This comes first because the loop below indexes strides by the axes of shape.
  if (layout.shape.size() != layout.strides.size()) {
    return unexpected(nd_error::RankMismatch{layout.shape.size(), layout.strides.size()});
  }
  // Nothing is reached, so the offset is not checked; returning here also keeps length - 1 below
  // from wrapping.
  if (layout.is_empty()) return {};
  if (auto count = checked_element_count(layout.shape, element_size); !count) return unexpected(count.error());
  ptrdiff_t lowest = layout.offset;
  ptrdiff_t highest = layout.offset;
  for (size_t axis = 0; axis < layout.rank(); ++axis) {
    // The last index fits: the element count is at most PTRDIFF_MAX.
    const auto last = static_cast<ptrdiff_t>(layout.shape[axis] - 1);
    ptrdiff_t reach = 0;
    // Negative strides pull lowest down and positive ones push highest up, so the two bounds cover
    // all combinations of indices. Shape [2, 3] with strides [3, -1] and offset 2 has reaches 3
    // and -2, giving elements 0 to 5.
    if (__builtin_mul_overflow(last, layout.strides[axis], &reach) ||
        __builtin_add_overflow(reach < 0 ? lowest : highest, reach, reach < 0 ? &lowest : &highest)) {
      return unexpected(nd_error::ExtentOverflow{axis});
    }
  }
  // Rounds down, so a partial element at the end does not count: 23 bytes hold five 4-byte
  // elements. element_size must not be zero.
  const size_t capacity = byte_length / element_size;
  if (lowest < 0 || static_cast<size_t>(highest) >= capacity) {
    return unexpected(nd_error::OutOfBuffer{lowest, highest, capacity});
  }
  return {};
}

NdLayout coalesce_axes(const NdLayout& layout) {
  if (layout.is_empty()) return NdLayout{{0}, {1}, layout.offset};
  // Axes are gathered innermost first, so back() is the run being extended; the reversal at the
  // end restores the order.
  NdLayout merged{{}, {}, layout.offset};
  for (size_t axis = layout.rank(); axis-- > 0;) {
    const size_t length = layout.shape[axis];
    const ptrdiff_t stride = layout.strides[axis];
    if (length == 1) continue;
    ptrdiff_t run_span = 0;
    // Shape [2, 3, 4] with strides [24, 4, 1] merges the inner two axes, since 1 * 4 == 4, but 1 *
    // 12 != 24 keeps the outer one: [2, 12] with strides [24, 1]. Neighbouring axes of stride 0
    // merge as well.
    if (!merged.shape.empty() && !__builtin_mul_overflow(merged.strides.back(), merged.shape.back(), &run_span) &&
        run_span == stride) {
      merged.shape.back() *= length;
    } else {
      merged.shape.push_back(length);
      merged.strides.push_back(stride);
    }
  }
  std::ranges::reverse(merged.shape);
  std::ranges::reverse(merged.strides);
  return merged;
}

NdResult<NdLayout> slice_axis(const NdLayout& layout, size_t axis, size_t start, size_t end, ptrdiff_t step) {
  if (axis >= layout.rank()) return unexpected(nd_error::AxisOutOfRange{axis, layout.rank()});
  if (step == 0) return unexpected(nd_error::ZeroStep{axis});
  if (start > end || end > layout.shape[axis]) {
    return unexpected(nd_error::SliceOutOfRange{start, end, layout.shape[axis]});
  }
  // Negating after the cast to unsigned is defined even for PTRDIFF_MIN, whose magnitude ptrdiff_t
  // cannot hold.
  const size_t magnitude = step < 0 ? 0 - static_cast<size_t>(step) : static_cast<size_t>(step);
  const size_t span = end - start;
  // Division rounded up, without a sum that could overflow: 0..10 with step 3 gives 3 + 1 = 4
  // elements.
  const size_t count = span / magnitude + (span % magnitude != 0 ? 1 : 0);
  NdLayout sliced = layout;
  sliced.shape[axis] = count;
  // Leaves before end - 1 is taken, which would wrap for the range 0..0.
  if (count == 0 || layout.is_empty()) return sliced;
  // Every product below stays within the reach of the valid layout.
  const auto first = static_cast<ptrdiff_t>(step > 0 ? start : end - 1);
  sliced.offset += first * layout.strides[axis];
  // A single element needs no step, and an arbitrarily large step could overflow the product.
  // Otherwise, for length 10, stride 4 and offset 0, step -3 over 0..10 starts at offset 36 with
  // stride -12: 36, 24, 12, 0.
  if (count > 1) sliced.strides[axis] = layout.strides[axis] * step;
  return sliced;
}

bool is_permutation(SizeList axes) {
  boost::container::small_vector<bool, 8> seen(axes.size(), false);
  for (size_t axis : axes) {
    // The range test guards the lookup in seen. As many in-range axes as there are slots, with no
    // repeats, must name each axis once.
    if (axis >= axes.size() || seen[axis]) return false;
    seen[axis] = true;
  }
  return true;
}

NdResult<NdLayout> permute_axes(const NdLayout& layout, SizeList axes) {
  // The size is compared as well because [0, 1] is a permutation in itself, but not of three axes.
  if (axes.size() != layout.rank() || !is_permutation(axes)) {
    return unexpected(nd_error::NotPermutation{to_vector(axes), layout.rank()});
  }
  NdLayout permuted{{}, {}, layout.offset};
  for (size_t axis : axes) {
    permuted.shape.push_back(layout.shape[axis]);
    permuted.strides.push_back(layout.strides[axis]);
  }
  return permuted;
}

NdResult<NdLayout> broadcast_layout(const NdLayout& layout, SizeList shape, size_t element_size) {
  const auto not_broadcastable = [&] {
    return unexpected(nd_error::NotBroadcastable{to_vector(layout.shape), to_vector(shape)});
  };
  if (shape.size() < layout.rank()) return not_broadcastable();
  const size_t added = shape.size() - layout.rank();
  // Strides start at 0, so axes the loop does not fill repeat their element. Shape [3, 1] with
  // strides [1, 1] broadcast to [2, 3, 4] gets strides [0, 1, 0].
  NdLayout broadcast{NdDims(shape.begin(), shape.end()), NdStrides(shape.size(), 0), layout.offset};
  for (size_t axis = 0; axis < layout.rank(); ++axis) {
    const size_t length = layout.shape[axis];
    if (length == shape[added + axis]) {
      broadcast.strides[added + axis] = layout.strides[axis];
    } else if (length != 1) {
      return not_broadcastable();
    }
  }
  // Repeating adds no reachable offsets but can raise the element count without limit, so the new
  // count is checked afresh.
  if (auto count = checked_element_count(shape, element_size); !count) return unexpected(count.error());
  return broadcast;
}

NdResult<NdLayout> reshape_layout(const NdLayout& layout, SizeList shape) {
  if (!layout.is_empty() && !is_row_major_contiguous(layout)) {
    return unexpected(nd_error::NotContiguous{to_vector(layout.shape), {layout.strides.begin(), layout.strides.end()}});
  }
  const std::optional<size_t> count = shape_product(shape.span());
  // The element size is not known here, so 1 is reported; this catches only a product that
  // overflows size_t.
  if (!count) return unexpected(nd_error::ShapeOverflow{to_vector(shape), 1});
  // Empty shapes may be exchanged freely, [0, 3] for [5, 0], as both counts are 0.
  if (*count != layout.element_count()) return unexpected(nd_error::SizeMismatch{layout.element_count(), *count});
  NdLayout reshaped = row_major_layout(shape);
  // row_major_layout starts at 0, so the offset is carried over to stay on the same elements.
  reshaped.offset = layout.offset;
  return reshaped;
}

}  // namespace base
