// The engine's strided tensors over host buffers of the sprinter. The host buffer pool hands
// out the untyped form (a buffer window with a shape, an element offset and optional strides);
// a model interface turns it into the typed form of one element type and rank, which holds the
// write lock of the buffer's storage, taken without waiting. Pieces cut from a typed tensor and
// slices of it share that lock: the storage stays locked until the last of them is dropped. No
// operation here copies elements.
//
// Every failure is a broken invariant of the caller (layouts come from the compiled pipelines
// and the scheduler) and stops the operation with a Panic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/element_type.h"
#include "generator/tensor/array_view.h"

namespace generator {

// The untyped form: `offset` counts elements from the window's start to the element at index
// (0, ..., 0); no strides mean row-major.
struct UntypedShapedTensor {
  std::vector<std::uint64_t> shape;
  std::uint64_t offset = 0;
  std::vector<std::int64_t> strides;
  sprinter::Buffer buffer;
};

// One selection of an axis for ShapedTensor::slice: a range (negative bounds count from the
// axis' end), a single index (the axis disappears) or a new axis of extent 1.
struct SliceSpec {
  enum class Kind : std::uint8_t { Range, Index, NewAxis };
  Kind kind = Kind::Range;
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
  std::int64_t step = 1;

  static SliceSpec all() { return {}; }
  static SliceSpec range(std::int64_t start, std::optional<std::int64_t> end, std::int64_t step = 1) {
    return {Kind::Range, start, end, step};
  }
  static SliceSpec index(std::int64_t at) { return {Kind::Index, at, std::nullopt, 1}; }
  static SliceSpec new_axis() { return {Kind::NewAxis, 0, std::nullopt, 1}; }
};

// The element types of typed tensors: the buffer element kind and the type a view holds (a
// byte for bool, whose stored bytes are not all valid bools).
template <class T>
struct TensorElement;
template <>
struct TensorElement<bool> {
  using Stored = std::uint8_t;
  static constexpr sprinter::BufferElementType kType = sprinter::BufferElementType::Bool;
};
template <>
struct TensorElement<std::int32_t> {
  using Stored = std::int32_t;
  static constexpr sprinter::BufferElementType kType = sprinter::BufferElementType::I32;
};
template <>
struct TensorElement<float> {
  using Stored = float;
  static constexpr sprinter::BufferElementType kType = sprinter::BufferElementType::F32;
};

template <class T, std::size_t R>
class ShapedTensor {
 public:
  using Stored = typename TensorElement<T>::Stored;

  // Checks, in order: host memory ("ShapedTensor need to be allocated on host buffer"), R
  // sizes and R or no strides ("ShapedTensor conversion ndim mismatch"), the element type
  // ("ShapedTensor conversion dtype mismatch"), then takes the write lock without waiting
  // ("ShapedTensor conversion prelock failed: " and InUse or Access(ReadOnly)).
  static ShapedTensor from_host_buffer(const UntypedShapedTensor& tensor);

  // The elements, readable and writable by the holder; a Panic for a negative stride. The
  // storage counts it as a write (sprinter::Storage::write_count).
  ArrayView<Stored, R> view() const;
  // The elements for reading only, not counted as a write.
  ArrayView<const Stored, R> read_view() const;

  // Pieces along axis 0 of the given sizes, one after the other; what follows the last is
  // left out.
  std::vector<ShapedTensor> split_with(std::span<const std::uint64_t> sizes) const
    requires(R == 3);
  // The piece of `size` that starts at `start` along axis 0: what split_with gives after
  // pieces that add up to `start`, cut alone.
  ShapedTensor split_at(std::uint64_t start, std::uint64_t size) const
    requires(R == 3);
  // Whether the tensor is row-major, of non-zero extents, inside its buffer: its row pieces
  // are then cut without views, and `split_rows_at` may be asked for many of them.
  bool rows_cut_in_place() const
    requires(R == 3);
  // split_at for a tensor of which rows_cut_in_place() holds, the layout not checked again.
  ShapedTensor split_rows_at(std::uint64_t start, std::uint64_t size) const
    requires(R == 3)
  {
    if (size > 0 && start <= shape_[0] && size <= shape_[0] - start) [[likely]] {
      return ShapedTensor({size, shape_[1], shape_[2]}, offset_ + start * shape_[1] * shape_[2], strides_, lock_);
    }
    return split_at(start, size);
  }
  // At index 0 of axis 0, the ranges [start, end) of the next axis, increasing and apart.
  std::vector<ShapedTensor<T, R - 1>> split_ranges(
      std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) const
    requires(R == 3);
  // One piece per index of axis 0, that axis dropped.
  std::vector<ShapedTensor<T, R - 1>> split_per_index() const
    requires(R == 3);

  // The narrowed tensor over the same lock; a step other than 1 is refused ("Slicing with
  // steps is not yet supported"), a selection outside the shape is "Invalid slice: ...".
  ShapedTensor slice(std::span<const SliceSpec> specs) &&
    requires(R >= 2);

  const std::array<std::uint64_t, R>& shape() const noexcept { return shape_; }
  std::uint64_t offset() const noexcept { return offset_; }
  const std::array<std::int64_t, R>& strides() const noexcept { return strides_; }
  const sprinter::Buffer& buffer() const noexcept { return lock_->buffer(); }
  // How many tensors share the lock.
  long lock_holders() const noexcept { return lock_.use_count(); }

  // ShapedTensor { dtype: F32, shape: [..], offset: 0, strides: [..], buffer:
  // BufferWriteLockOf<f32>(Buffer { .. }) }
  std::string debug_text() const;

 private:
  template <class, std::size_t>
  friend class ShapedTensor;

  ShapedTensor(std::array<std::uint64_t, R> shape, std::uint64_t offset, std::array<std::int64_t, R> strides,
               std::shared_ptr<sprinter::BufferWriteLock> lock)
      : shape_(shape),
        offset_(offset),
        strides_(strides),
        lock_(std::move(lock)),
        first_(reinterpret_cast<Stored*>(static_cast<std::uintptr_t>(lock_->buffer().address()))) {}

  // view() without counting a write: for cutting pieces, which changes no element.
  ArrayView<Stored, R> unchanged_view() const;
  // A piece of `view` made a tensor: its layout checked, its offset from the parent's.
  template <std::size_t P>
  ShapedTensor<T, P> piece(const Stored* parent, const ArrayView<Stored, P>& part) const;

  std::array<std::uint64_t, R> shape_;
  std::uint64_t offset_;
  std::array<std::int64_t, R> strides_;
  std::shared_ptr<sprinter::BufferWriteLock> lock_;
  // The buffer's first element, which stays where it is while the lock is held: views read it
  // here rather than through the lock that every piece of the tensor shares, whose count the
  // holders on other threads change.
  Stored* first_;
};

extern template class ShapedTensor<bool, 2>;
extern template class ShapedTensor<bool, 3>;
extern template class ShapedTensor<std::int32_t, 1>;
extern template class ShapedTensor<std::int32_t, 2>;
extern template class ShapedTensor<float, 2>;
extern template class ShapedTensor<float, 3>;

}  // namespace generator
