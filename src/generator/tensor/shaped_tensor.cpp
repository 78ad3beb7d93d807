/*
 * Builds typed tensors over locked host memory and cuts them without touching the elements.
 * from_host_buffer makes the first tensor and takes the lock; what is cut from it gets a copy of
 * the lock pointer. The split methods work on plain views and hand the results to piece, which
 * turns an address back into an offset and checks the layout against the buffer; row cuts of a
 * row-major tensor can skip that. slice goes through the sprinter's layout instead and uses its
 * tensor up.
 */
#include "generator/tensor/shaped_tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>

#include "base/arith.h"
#include "base/debug.h"
#include "base/panic.h"
#include "sprinter/buffer/tensor_layout.h"

namespace generator {

namespace {

// The largest step a signed stride can hold. Extents and products are compared with it before a
// cast, which would otherwise make a large one negative.
constexpr std::uint64_t kMaxStride = std::numeric_limits<std::int64_t>::max();

// The row-major steps of a shape; a product that leaves the signed range stops.
template <std::size_t R>
std::array<std::int64_t, R> row_major_strides(std::span<const std::uint64_t, R> shape) {
  std::array<std::int64_t, R> strides{};
  std::uint64_t step = 1;
  // From the last axis to the first, with step the number of elements the inner axes span: shape
  // {2, 3, 4} gives strides {12, 4, 1}. A zero extent makes the steps of the axes before it 0.
  for (std::size_t axis = R; axis-- > 0;) {
    strides[axis] = static_cast<std::int64_t>(step);
    if (shape[axis] > kMaxStride) base::panic_overflow("multiply");
    const std::optional<std::uint64_t> next = base::checked_mul(step, shape[axis]);
    // The product that includes axis 0 is no axis' stride, so its overflow is let through and the
    // 0 stored below is not read.
    if (axis > 0 && (!next || *next > kMaxStride)) base::panic_overflow("multiply");
    step = next.value_or(0);
  }
  return strides;
}

template <std::size_t R>
std::array<std::uint64_t, R> fixed_shape(const std::vector<std::uint64_t>& shape) {
  // The shape must have R entries, which both callers check first; more would be written past the
  // end of the array.
  std::array<std::uint64_t, R> fixed{};
  std::copy(shape.begin(), shape.end(), fixed.begin());
  return fixed;
}

// A layout's steps, or the row-major ones when it dropped them.
template <std::size_t R>
std::array<std::int64_t, R> steps_of(const sprinter::TensorLayout& layout, const std::array<std::uint64_t, R>& shape) {
  if (layout.strides().empty()) return row_major_strides<R>(shape);
  std::array<std::int64_t, R> strides{};
  std::copy(layout.strides().begin(), layout.strides().end(), strides.begin());
  return strides;
}

// Negative bounds count from the axis' end; steps other than 1 are refused.
std::vector<sprinter::SliceItem> resolve_slice_specs(std::span<const SliceSpec> specs,
                                                     std::span<const std::uint64_t> shape) {
  std::vector<sprinter::SliceItem> items;
  std::size_t axis = 0;
  for (const SliceSpec& spec : specs) {
    if (spec.kind == SliceSpec::Kind::NewAxis) {
      items.emplace_back(sprinter::slice_item::NewAxis{});
      continue;
    }
    // A spec beyond the last axis gets length 0, so that the shape is not read past its end;
    // whether to refuse it is left to the layout's slice.
    const auto length = axis < shape.size() ? static_cast<std::int64_t>(shape[axis]) : 0;
    ++axis;
    // For an axis of 5, -1 becomes 4 and -7 becomes -2: nothing is clamped, and a bound still
    // negative goes on to the layout as it is.
    const auto from_end = [length](std::int64_t bound) { return bound < 0 ? bound + length : bound; };
    if (spec.kind == SliceSpec::Kind::Index) {
      items.emplace_back(sprinter::slice_item::Index{from_end(spec.start)});
      continue;
    }
    if (spec.step != 1) base::panic("Slicing with steps is not yet supported");
    std::optional<std::int64_t> end;
    if (spec.end) end = from_end(*spec.end);
    items.emplace_back(sprinter::slice_item::Range{from_end(spec.start), end});
  }
  return items;
}

// The array library's split of axis 0 at `at`: [0, at) and the rest.
template <class V>
std::pair<V, V> split_first_axis(const V& view, std::uint64_t at) {
  if (at > view.shape[0]) base::panic_assertion_failed("index <= self.len_of(axis)");
  V head = view;
  V tail = view;
  head.shape[0] = at;
  tail.shape[0] -= at;
  // With `at` equal to the extent the tail is empty and keeps the parent's address, so no pointer
  // beyond the window is formed.
  if (at < view.shape[0]) tail.data += static_cast<std::int64_t>(at) * view.strides[0];
  return {head, tail};
}

// The view at index `at` of axis 0, that axis dropped.
template <class S, std::size_t R>
ArrayView<S, R - 1> drop_first_axis(const ArrayView<S, R>& view, std::uint64_t at) {
  // `at` is not checked here: the callers make sure that axis 0 has that index.
  ArrayView<S, R - 1> row{view.data + static_cast<std::int64_t>(at) * view.strides[0], {}, {}};
  std::copy(view.shape.begin() + 1, view.shape.end(), row.shape.begin());
  std::copy(view.strides.begin() + 1, view.strides.end(), row.strides.begin());
  return row;
}

}  // namespace

template <class T, std::size_t R>
ShapedTensor<T, R> ShapedTensor<T, R>::from_host_buffer(const UntypedShapedTensor& tensor) {
  if (tensor.buffer.device().is_npu()) base::panic("ShapedTensor need to be allocated on host buffer");
  if (tensor.shape.size() != R) base::panic("ShapedTensor conversion ndim mismatch");
  const std::array<std::uint64_t, R> shape = fixed_shape<R>(tensor.shape);
  std::array<std::int64_t, R> strides{};
  if (tensor.strides.empty()) {
    strides = row_major_strides<R>(shape);
  } else if (tensor.strides.size() == R) {
    std::copy(tensor.strides.begin(), tensor.strides.end(), strides.begin());
  } else {
    base::panic("ShapedTensor conversion ndim mismatch");
  }
  if (tensor.buffer.ty() != TensorElement<T>::kType) base::panic("ShapedTensor conversion dtype mismatch");
  // Uncounted: the tensor counts the writable views it hands out instead.
  base::Result<sprinter::BufferWriteLock, sprinter::LockError> locked =
      tensor.buffer.try_write(sprinter::Storage::Counted::No);
  if (!locked) base::panic(fmt::format("ShapedTensor conversion prelock failed: {:?}", base::dbg(locked.error())));
  return ShapedTensor(shape, tensor.offset, strides, std::make_shared<sprinter::BufferWriteLock>(std::move(*locked)));
}

template <class T, std::size_t R>
ArrayView<typename ShapedTensor<T, R>::Stored, R> ShapedTensor<T, R>::view() const {
  const ArrayView<Stored, R> elements = unchanged_view();
  // Comes after unchanged_view, so that a view refused for a negative stride counts no write.
  buffer().storage()->note_write();
  return elements;
}

template <class T, std::size_t R>
ArrayView<const typename ShapedTensor<T, R>::Stored, R> ShapedTensor<T, R>::read_view() const {
  const ArrayView<Stored, R> elements = unchanged_view();
  return {elements.data, elements.shape, elements.strides};
}

template <class T, std::size_t R>
ArrayView<typename ShapedTensor<T, R>::Stored, R> ShapedTensor<T, R>::unchanged_view() const {
  for (const std::int64_t stride : strides_) {
    if (stride < 0) base::panic(fmt::format("ShapedTensor view of a negative stride: {:?}", base::dbg(strides_)));
  }
  return {first_ + offset_, shape_, strides_};
}

template <class T, std::size_t R>
template <std::size_t P>
ShapedTensor<T, P> ShapedTensor<T, R>::piece(const Stored* parent, const ArrayView<Stored, P>& part) const {
  // A row-major piece of non-zero extents inside the buffer is what the checks below accept
  // and make unchanged: taken as it is, without building its layout.
  const auto relative_at = static_cast<std::uint64_t>(part.data - parent);
  // A part before `parent` would wrap relative_at to a huge value, which these tests keep off the
  // short way. With both numbers at most 2^63 - 1 their sum fits 64 unsigned bits, so the
  // additions below are exact.
  bool row_major = part.data >= parent && offset_ <= kMaxStride && relative_at <= kMaxStride;
  std::uint64_t step = 1;
  for (std::size_t axis = P; row_major && axis-- > 0;) {
    const std::optional<std::uint64_t> next = base::checked_mul(step, part.shape[axis]);
    // For extents {2, 3, 4} this accepts just the strides {12, 4, 1} and leaves step at 24, the
    // element count. A zero extent fails here and takes the long way.
    row_major = part.shape[axis] > 0 && part.strides[axis] == static_cast<std::int64_t>(step) && next &&
                *next <= kMaxStride;
    step = next.value_or(0);
  }
  const std::optional<std::uint64_t> end = base::checked_add(offset_ + relative_at, step);
  if (row_major && end && *end <= buffer().len()) {
    return ShapedTensor<T, P>(part.shape, offset_ + relative_at, part.strides, lock_);
  }
  std::vector<std::uint64_t> shape(part.shape.begin(), part.shape.end());
  auto made = sprinter::TensorLayout::make(shape, {part.strides.begin(), part.strides.end()});
  if (!made) base::panic("invalid layout detected after ShapedTensor::split_with()");
  const auto relative = static_cast<std::uint64_t>(part.data - parent);
  const std::optional<std::uint64_t> offset = base::checked_add(offset_, relative);
  if (!offset) base::panic_overflow("add");
  if (*offset < made->first.base()) base::panic_assertion_failed("offset >= layout.base");
  const std::array<std::int64_t, P> strides = steps_of<P>(made->first, part.shape);
  // Made again with the real offset as its base, so that min_len counts from the buffer's start
  // and can be compared with the buffer's length.
  auto placed = sprinter::TensorLayout::with_base(std::move(shape), {strides.begin(), strides.end()}, *offset);
  if (!placed || placed->min_len() > buffer().len()) {
    base::panic_assertion_failed("layout.min_len() <= self.buffer.len()");
  }
  return ShapedTensor<T, P>(part.shape, *offset, strides, lock_);
}

// Sizes {2, 3} on an extent of 6 give rows 0 to 1 and 2 to 4 and leave row 5 out. A size larger
// than what is left stops in split_first_axis.
template <class T, std::size_t R>
std::vector<ShapedTensor<T, R>> ShapedTensor<T, R>::split_with(std::span<const std::uint64_t> sizes) const
  requires(R == 3)
{
  const ArrayView<Stored, R> whole = unchanged_view();
  ArrayView<Stored, R> rest = whole;
  std::vector<ShapedTensor> pieces;
  pieces.reserve(sizes.size());
  for (const std::uint64_t size : sizes) {
    auto [head, tail] = split_first_axis(rest, size);
    // Measured from `whole`, not `rest`: piece adds the distance to this tensor's own offset, and
    // the distance from `rest` would be 0 for each piece.
    pieces.push_back(piece<R>(whole.data, head));
    rest = tail;
  }
  return pieces;
}

// The test that piece makes of a part, made once for the whole tensor: when it holds, a non-empty
// run of rows inside axis 0 passes as well, since it keeps the strides and stays within the same
// elements.
template <class T, std::size_t R>
bool ShapedTensor<T, R>::rows_cut_in_place() const
  requires(R == 3)
{
  bool row_major = offset_ <= kMaxStride;
  std::uint64_t step = 1;
  for (std::size_t axis = R; row_major && axis-- > 0;) {
    const std::optional<std::uint64_t> next = base::checked_mul(step, shape_[axis]);
    row_major = shape_[axis] > 0 && strides_[axis] == static_cast<std::int64_t>(step) && next && *next <= kMaxStride;
    step = next.value_or(0);
  }
  return row_major && offset_ + step <= buffer().len();
}

template <class T, std::size_t R>
ShapedTensor<T, R> ShapedTensor<T, R>::split_at(std::uint64_t start, std::uint64_t size) const
  requires(R == 3)
{
  // The rows of a row-major tensor of non-zero extents inside its buffer (the logits of a
  // batch) are what `piece` makes of them unchanged: cut here without the views.
  if (size > 0 && start <= shape_[0] && size <= shape_[0] - start && rows_cut_in_place()) {
    // For shape {4, 2, 8} and start 3 the offset grows by 3 * 2 * 8 = 48. The strides stay,
    // because the extent of axis 0 enters none of them, and the product cannot exceed the element
    // count that rows_cut_in_place checked.
    return ShapedTensor({size, shape_[1], shape_[2]}, offset_ + start * shape_[1] * shape_[2], strides_, lock_);
  }
  const ArrayView<Stored, R> whole = unchanged_view();
  return piece<R>(whole.data, split_first_axis(split_first_axis(whole, start).second, size).first);
}

template <class T, std::size_t R>
std::vector<ShapedTensor<T, R - 1>> ShapedTensor<T, R>::split_ranges(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) const
  requires(R == 3)
{
  const ArrayView<Stored, R> whole = unchanged_view();
  // drop_first_axis does not check its index, so a tensor without rows has to stop before it.
  if (whole.shape[0] == 0) base::panic_index_out_of_bounds("0", "0");
  ArrayView<Stored, R - 1> rest = drop_first_axis(whole, 0);
  // The end of the last range on the full axis, which is where `rest` begins: for {1, 3} and {5,
  // 6} the loop skips 1 and takes 2, then skips 5 - 3 = 2 and takes 1.
  std::uint64_t done = 0;
  std::vector<ShapedTensor<T, R - 1>> pieces;
  pieces.reserve(ranges.size());
  for (const auto& [start, end] : ranges) {
    // Keeps the unsigned differences below from wrapping. Ranges that touch, with start equal to
    // done, pass.
    if (start < done || end < start) base::panic_assertion_failed("index <= self.len_of(axis)");
    rest = split_first_axis(rest, start - done).second;
    auto [head, tail] = split_first_axis(rest, end - start);
    pieces.push_back(piece<R - 1>(whole.data, head));
    rest = tail;
    done = end;
  }
  return pieces;
}

template <class T, std::size_t R>
std::vector<ShapedTensor<T, R - 1>> ShapedTensor<T, R>::split_per_index() const
  requires(R == 3)
{
  const ArrayView<Stored, R> whole = unchanged_view();
  std::vector<ShapedTensor<T, R - 1>> pieces;
  pieces.reserve(whole.shape[0]);
  for (std::uint64_t index = 0; index < whole.shape[0]; ++index) {
    pieces.push_back(piece<R - 1>(whole.data, drop_first_axis(whole, index)));
  }
  return pieces;
}

template <class T, std::size_t R>
ShapedTensor<T, R> ShapedTensor<T, R>::slice(std::span<const SliceSpec> specs) &&
  requires(R >= 2)
{
  auto layout = sprinter::TensorLayout::with_base({shape_.begin(), shape_.end()}, {strides_.begin(), strides_.end()},
                                                  offset_);
  if (!layout) base::panic(fmt::format("invalid layout of a ShapedTensor: {}", layout.error()));
  const std::vector<sprinter::SliceItem> items = resolve_slice_specs(specs, shape_);
  auto sliced = layout->slice(items);
  if (!sliced) base::panic(fmt::format("Invalid slice: shape={:?}, indices={:?}", base::dbg(shape_), base::dbg(items)));
  // An index drops an axis, so a new axis has to make up for it: index(-1), new_axis(), all() on
  // {4, 8} gives {1, 8}.
  if (sliced->shape().size() != R) base::panic("ShapedTensor slice changed the tensor's rank");
  const std::array<std::uint64_t, R> shape = fixed_shape<R>(sliced->shape());
  // The lock moves on, so the holder count stays the same; the old tensor has no lock left and
  // must not be asked for its buffer.
  return ShapedTensor(shape, sliced->base(), steps_of<R>(*sliced, shape), std::move(lock_));
}

template <class T, std::size_t R>
std::string ShapedTensor<T, R>::debug_text() const {
  const sprinter::BufferElementType type = TensorElement<T>::kType;
  return fmt::format("ShapedTensor {{ dtype: {:?}, shape: {:?}, offset: {}, strides: {:?}, buffer: "
                     "BufferWriteLockOf<{}>({:?}) }}",
                     base::dbg(type), base::dbg(shape_), offset_, base::dbg(strides_), type, base::dbg(buffer()));
}

// The member definitions live in this source file, so a further pair needs a line here and in the
// header's extern list. Rank 3 splits return rank 2 tensors, which need their own line.
template class ShapedTensor<bool, 2>;
template class ShapedTensor<bool, 3>;
template class ShapedTensor<std::int32_t, 1>;
template class ShapedTensor<std::int32_t, 2>;
template class ShapedTensor<float, 2>;
template class ShapedTensor<float, 3>;

}  // namespace generator
