/*
 * Validates shapes with element strides and turns them into layouts whose base is the element
 * where all indices are zero. The core is make: it drops row-major strides, finds the least base
 * that negative strides allow and returns the span of elements reached. The other factories and
 * slice go through it, then raise the base where asked. Empty strides_ therefore stand for
 * row-major order, and a signed step that overflows on the way is reported as OutOfBounds.
 */
#include "sprinter/buffer/tensor_layout.h"

#include <algorithm>
#include <limits>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-ir-common/shape/shape.h"

namespace sprinter {

namespace {

using E = TensorLayoutError;
constexpr auto kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

template <class T>
base::Result<T, E> checked(std::optional<T> value) {
  if (!value) return base::unexpected(E::OutOfBounds);
  return *value;
}

// The extent as a signed number, when it is one.
base::Result<int64_t, E> signed_extent(uint64_t extent) {
  if (extent > kMaxSigned) return base::unexpected(E::OutOfBounds);
  return static_cast<int64_t>(extent);
}

// The element steps of C-contiguous axes.
base::Result<std::vector<int64_t>, E> contiguous_steps(const std::vector<uint64_t>& shape) {
  std::vector<int64_t> steps(shape.size());
  int64_t step = 1;
  // Steps grow from the last axis: shape {2, 3, 4} gives {12, 4, 1}. The product over all axes is
  // checked too, though it is not stored.
  for (size_t axis = shape.size(); axis-- > 0;) {
    steps[axis] = step;
    const int64_t extent = VL_TRY(signed_extent(shape[axis]));
    step = VL_TRY(checked(base::checked_mul(step, extent)));
  }
  return steps;
}

}  // namespace

fmt::appender format_display(fmt::appender out, TensorLayoutError error) {
  // Indexed by the enumerator's value, so the texts must stay in the order of the enumerators.
  static constexpr std::string_view kTexts[] = {
      "`shape` and `strides` do not agree on the number of dimensions",
      "Overflow or underflow happened during the calculation",
      "Current layout ndim doesn't match with indices to slice",
      "Decomposed slices have different shape",
      "Empty tensors should be considered C-contiguous and shouldn't use explicit strides",
  };
  return fmt::format_to(out, "{}", kTexts[static_cast<uint8_t>(error)]);
}

base::Result<std::pair<TensorLayout, uint64_t>, E> TensorLayout::make(std::vector<uint64_t> shape,
                                                                      std::vector<int64_t> strides) {
  if (strides.empty()) {
    uint64_t product = 1;
    bool overflow = false;
    for (const uint64_t extent : shape) {
      // A zero extent makes the volume 0 whatever came before, so an earlier overflow is
      // withdrawn: {2^40, 2^40, 0} is accepted with span 0. Later extents then multiply 0 and
      // can't overflow.
      if (extent == 0) {
        product = 0;
        overflow = false;
      } else if (const std::optional<uint64_t> next = base::checked_mul(product, extent)) {
        product = *next;
      } else {
        overflow = true;
      }
    }
    if (overflow || product > kMaxSigned) return base::unexpected(E::OutOfBounds);
    return std::pair{TensorLayout(0, std::move(shape), {}), product};
  }
  if (strides.size() != shape.size()) return base::unexpected(E::NdimMismatch);
  int64_t expected = 1;
  bool contiguous = true;
  int64_t min_offset = 0;
  int64_t max_offset = 0;
  // Going from the last axis, `expected` is the row-major stride: shape {2, 3} with strides {3, 1}
  // matches 1, then 3, and ends at 6, the span.
  for (size_t axis = shape.size(); axis-- > 0;) {
    const uint64_t extent = shape[axis];
    const int64_t step = strides[axis];
    if (extent == 0) return base::unexpected(E::ExplicitStridesForEmpty);
    if (contiguous && extent <= kMaxSigned && step == expected) {
      const std::optional<int64_t> next = base::checked_mul(expected, static_cast<int64_t>(extent));
      contiguous = next.has_value();
      expected = next.value_or(0);
    } else if (extent != 1) {
      contiguous = false;
    }
    const int64_t reach = VL_TRY(signed_extent(extent - 1));
    const int64_t offset = VL_TRY(checked(base::checked_mul(step, reach)));
    // Negative and positive offsets add up separately, giving the lowest and highest element
    // relative to index zero. Shape {2, 3} with strides {-3, 1} gives -3 and 2, hence base 3 and
    // span 6.
    int64_t& bound = offset < 0 ? min_offset : max_offset;
    bound = VL_TRY(checked(base::checked_add(bound, offset)));
  }
  if (contiguous) return std::pair{TensorLayout(0, std::move(shape), {}), static_cast<uint64_t>(expected)};
  // Negating the smallest int64_t would overflow, so even this is checked.
  const int64_t base = VL_TRY(checked(base::checked_neg(min_offset)));
  const int64_t extent = VL_TRY(checked(base::checked_sub(max_offset, min_offset)));
  const int64_t span = VL_TRY(checked(base::checked_add(extent, int64_t{1})));
  return std::pair{TensorLayout(static_cast<uint64_t>(base), std::move(shape), std::move(strides)),
                   static_cast<uint64_t>(span)};
}

base::Result<TensorLayout, E> TensorLayout::contiguous(std::vector<uint64_t> shape) {
  return VL_TRY(make(std::move(shape), {})).first;
}

base::Result<TensorLayout, E> TensorLayout::with_strides(std::vector<uint64_t> shape, std::vector<int64_t> strides) {
  // Unlike make, which reads empty strides as row-major, this refuses them for a shape that has
  // axes.
  if (shape.size() != strides.size()) return base::unexpected(E::NdimMismatch);
  return VL_TRY(make(std::move(shape), std::move(strides))).first;
}

base::Result<TensorLayout, E> TensorLayout::with_base(std::vector<uint64_t> shape, std::vector<int64_t> strides,
                                                      uint64_t base) {
  TensorLayout layout = VL_TRY(with_strides(std::move(shape), std::move(strides)));
  // At this point base_ is the least base the strides allow; a smaller one would put some element
  // below zero.
  if (base < layout.base_) return base::unexpected(E::OutOfBounds);
  layout.base_ = base;
  return layout;
}

base::Result<TensorLayout, E> TensorLayout::rebased(uint64_t base) const {
  // The current base_ may already lie above the minimum, so the minimum is computed afresh. A
  // row-major layout based at 5 can thus be moved back to 0.
  const uint64_t least = VL_TRY(make(shape_, strides_)).first.base_;
  if (base < least) return base::unexpected(E::OutOfBounds);
  TensorLayout layout = *this;
  layout.base_ = base;
  return layout;
}

base::Result<TensorLayout, E> TensorLayout::from_shape(const npu_ir_common::Shape& shape) {
  using namespace npu_ir_common;
  // These kinds become a single axis as long as their volume.
  if (shape.get_if<LabeledShape>() != nullptr || shape.get_if<ProjectionShape>() != nullptr ||
      shape.get_if<BufferShape>() != nullptr) {
    const base::Result<uint64_t, base::Report> volume = shape.volume();
    if (!volume) return base::unexpected(E::OutOfBounds);
    return contiguous({*volume});
  }
  // The strided form of a strided shape holds its strides and offset as unsigned numbers.
  if (const StridedShape* strided = shape.get_if<StridedShape>()) {
    if (strided->offset < 0 || !strided->check_non_negative_strides()) return base::unexpected(E::OutOfBounds);
  }
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> form = shape.to_shape_with_stride();
  if (!form) return base::unexpected(E::OutOfBounds);
  auto& [sizes_and_strides, offset] = *form;
  std::vector<int64_t> strides;
  // An empty tensor is C-contiguous: its strides say nothing.
  if (std::find(sizes_and_strides.shape.begin(), sizes_and_strides.shape.end(), 0) == sizes_and_strides.shape.end()) {
    for (const uint64_t stride : sizes_and_strides.stride) strides.push_back(VL_TRY(signed_extent(stride)));
  }
  // Reached for a rank-0 shape or an empty tensor. The least base is 0 here, so the offset can be
  // set without a comparison.
  if (strides.empty()) {
    TensorLayout layout = VL_TRY(make(std::move(sizes_and_strides.shape), {})).first;
    layout.base_ = offset;
    return layout;
  }
  return with_base(std::move(sizes_and_strides.shape), std::move(strides), offset);
}

uint64_t TensorLayout::min_len() const {
  if (strides_.empty()) {
    uint64_t product = 1;
    // Can't wrap to a wrong value: make accepted the shape, so the product fits or a zero extent
    // makes it 0.
    for (const uint64_t extent : shape_) product *= extent;
    return base_ + product;
  }
  uint64_t reach = 0;
  for (size_t axis = 0; axis < shape_.size(); ++axis) {
    // Negative strides lead down from the base and add nothing to the end. Shape {2, 3}, strides
    // {-3, 1} and base 3 give 3 + 2 + 1 = 6. Explicit strides exclude zero extents, so the
    // subtraction can't wrap.
    if (strides_[axis] > 0) reach += static_cast<uint64_t>(strides_[axis]) * (shape_[axis] - 1);
  }
  return base_ + reach + 1;
}

base::Result<TensorLayout, E> TensorLayout::slice(std::span<const SliceItem> items) const {
  size_t consumed = 0;
  // A new axis uses up none of the layout's axes; an index or a range uses one, and together they
  // must cover them all.
  for (const SliceItem& item : items) consumed += std::holds_alternative<slice_item::NewAxis>(item) ? 0 : 1;
  if (consumed != shape_.size()) return base::unexpected(E::SliceNdimMismatch);
  const std::vector<int64_t> steps = strides_.empty() ? VL_TRY(contiguous_steps(shape_)) : strides_;
  if (base_ > kMaxSigned) return base::unexpected(E::OutOfBounds);
  auto base = static_cast<int64_t>(base_);
  std::vector<uint64_t> shape;
  std::vector<int64_t> strides;
  size_t axis = 0;
  // base + index * step, when it fits.
  const auto moved_base = [&](int64_t index, int64_t step) -> std::optional<int64_t> {
    const std::optional<int64_t> offset = base::checked_mul(index, step);
    return offset ? base::checked_add(base, *offset) : std::nullopt;
  };
  for (const SliceItem& item : items) {
    if (std::holds_alternative<slice_item::NewAxis>(item)) {
      shape.push_back(1);
      strides.push_back(1);
      continue;
    }
    const int64_t extent = VL_TRY(signed_extent(shape_[axis]));
    const int64_t step = steps[axis++];
    if (const auto* index = std::get_if<slice_item::Index>(&item)) {
      // Negative indices are refused, not counted from the end. An accepted index moves the base
      // and drops its axis from the result.
      if (index->index < 0 || index->index >= extent) return base::unexpected(E::OutOfBounds);
      base = VL_TRY(checked(moved_base(index->index, step)));
      continue;
    }
    const auto& range = std::get<slice_item::Range>(item);
    const int64_t start = range.start.value_or(0);
    const int64_t end = range.end.value_or(extent);
    // An empty range passes and yields an extent of 0.
    if (start < 0 || start > end || end > extent) return base::unexpected(E::OutOfBounds);
    base = VL_TRY(checked(moved_base(start, step)));
    shape.push_back(static_cast<uint64_t>(end - start));
    strides.push_back(step);
  }
  // make rejects explicit strides beside a zero extent, so they are dropped for an empty result.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) strides.clear();
  TensorLayout layout = VL_TRY(make(std::move(shape), std::move(strides))).first;
  // make has put the least base in layout.base_, against which the accumulated one is checked
  // before it takes its place.
  if (base < 0 || static_cast<uint64_t>(base) < layout.base_) return base::unexpected(E::OutOfBounds);
  layout.base_ = static_cast<uint64_t>(base);
  return layout;
}

bool debug_fmt(base::DebugWriter& writer, const TensorLayout& layout) {
  return writer.record("TensorLayout")
      .field("base", [&](base::DebugWriter& w) { return base::render_debug(w, layout.base_); })
      .field("shape", [&](base::DebugWriter& w) { return base::render_debug(w, layout.shape_); })
      .field("strides", [&](base::DebugWriter& w) { return base::render_debug(w, layout.strides_); })
      .finish();
}

}  // namespace sprinter
