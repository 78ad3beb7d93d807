// Typed views of n-dimensional data over bytes at any alignment. Elements are read and
// written through std::memcpy, never through a possibly misaligned T*. A view always holds
// a layout that is valid for its buffer (see nd_shape.h).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

#include "base/nd_fwd.h"
#include "base/nd_shape.h"
#include "base/nd_walk.h"
#include "base/panic.h"

namespace base {

namespace nd_detail {

template <class T>
T load(const std::byte* at) {
  if constexpr (std::is_same_v<T, bool>) {
    // Outside bytes may hold any value; only 0 and 1 are valid bools.
    return std::to_integer<unsigned char>(*at) != 0;
  } else {
    std::array<std::byte, sizeof(T)> raw;
    std::memcpy(raw.data(), at, sizeof(T));
    return std::bit_cast<T>(raw);
  }
}

template <class T>
void store(std::byte* at, const T& value) {
  std::memcpy(at, &value, sizeof(T));
}

}  // namespace nd_detail

template <class T, bool Mutable>
class BasicNdView {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  using Byte = std::conditional_t<Mutable, std::byte, const std::byte>;

  // An empty view of shape [0].
  BasicNdView() = default;

  // A view of `bytes` through `layout`; fails unless every reachable element is inside.
  static NdResult<BasicNdView> over_bytes(std::span<Byte> bytes, NdLayout layout) {
    if (auto checked = check_extent(layout, sizeof(T), bytes.size()); !checked) {
      return unexpected(checked.error());
    }
    return BasicNdView(bytes.data(), std::move(layout));
  }

  // A mutable view is also a read-only one.
  operator BasicNdView<T, false>() const
    requires Mutable
  {
    return BasicNdView<T, false>(base_, layout_);
  }

  const NdLayout& layout() const { return layout_; }
  // The address from which the layout counts its element offsets (the element at offset 0).
  Byte* data() const { return base_; }
  std::span<const size_t> shape() const { return layout_.shape; }
  std::span<const ptrdiff_t> strides() const { return layout_.strides; }
  size_t rank() const { return layout_.rank(); }
  size_t size() const { return layout_.element_count(); }
  bool is_empty() const { return layout_.is_empty(); }
  // The bytes the layout counts from: the element at `index` starts at
  // base_bytes() + (offset + sum(index[i] * strides[i])) * sizeof(T). For kernels that walk
  // several views in lock step through their own loops.
  Byte* base_bytes() const { return base_; }

  // The element at `index`; a rank mismatch or an index past an axis is a Panic.
  T get(SizeList index) const { return nd_detail::load<T>(address(index)); }
  void set(SizeList index, const T& value) const
    requires Mutable
  {
    nd_detail::store(address(index), value);
  }

  // Calls visit(value) for every element in row-major order.
  template <class F>
  void for_each(F&& visit) const {
    for_each_run(layout_, [&](ptrdiff_t first, size_t length, ptrdiff_t stride) {
      const Byte* at = element(first);
      if (stride == 1) {
        for (size_t i = 0; i < length; ++i) visit(nd_detail::load<T>(at + i * sizeof(T)));
      } else {
        const ptrdiff_t step = stride * static_cast<ptrdiff_t>(sizeof(T));
        for (size_t i = 0; i < length; ++i) {
          visit(nd_detail::load<T>(at + static_cast<ptrdiff_t>(i) * step));
        }
      }
    });
  }

  // Calls visit(index, value) for every element in row-major order.
  template <class F>
  void for_each_indexed(F&& visit) const {
    for_each_index(layout_, [&](std::span<const size_t> index, ptrdiff_t offset) {
      visit(index, nd_detail::load<T>(element(offset)));
    });
  }

  void fill(const T& value) const
    requires Mutable
  {
    for_each_run(layout_, [&](ptrdiff_t first, size_t length, ptrdiff_t stride) {
      std::byte* at = element(first);
      const ptrdiff_t step = stride * static_cast<ptrdiff_t>(sizeof(T));
      for (size_t i = 0; i < length; ++i) {
        nd_detail::store(at + static_cast<ptrdiff_t>(i) * step, value);
      }
    });
  }

  // Copies the elements in row-major order to `out`, which holds size() elements.
  void copy_to(std::span<T> out) const {
    T* next = out.data();
    for_each_run(layout_, [&](ptrdiff_t first, size_t length, ptrdiff_t stride) {
      const Byte* at = element(first);
      if (stride == 1 && !std::is_same_v<T, bool>) {
        std::memcpy(next, at, length * sizeof(T));
        next += length;
      } else {
        const ptrdiff_t step = stride * static_cast<ptrdiff_t>(sizeof(T));
        for (size_t i = 0; i < length; ++i) {
          *next++ = nd_detail::load<T>(at + static_cast<ptrdiff_t>(i) * step);
        }
      }
    });
  }

  NdResult<BasicNdView> slice(size_t axis, size_t start, size_t end, ptrdiff_t step = 1) const {
    return with_layout(slice_axis(layout_, axis, start, end, step));
  }
  NdResult<BasicNdView> permute(SizeList axes) const { return with_layout(permute_axes(layout_, axes)); }
  // Read-only: writes through a broadcast view would alias.
  NdResult<BasicNdView> broadcast_to(SizeList shape) const
    requires(!Mutable)
  {
    return with_layout(broadcast_layout(layout_, shape, sizeof(T)));
  }
  NdResult<BasicNdView> reshape(SizeList shape) const { return with_layout(reshape_layout(layout_, shape)); }

 private:
  template <class U, bool M>
  friend class BasicNdView;
  friend class NdArray<std::remove_const_t<T>>;

  BasicNdView(Byte* base, NdLayout layout) : base_(base), layout_(std::move(layout)) {}

  NdResult<BasicNdView> with_layout(NdResult<NdLayout> layout) const {
    if (!layout) return unexpected(layout.error());
    return BasicNdView(base_, std::move(*layout));
  }

  Byte* element(ptrdiff_t offset) const { return base_ + offset * static_cast<ptrdiff_t>(sizeof(T)); }

  Byte* address(SizeList index) const {
    if (index.size() != rank()) {
      panic_assert_eq_failed(std::to_string(index.size()), std::to_string(rank()),
                             "index rank differs from the view's rank");
    }
    ptrdiff_t offset = layout_.offset;
    for (size_t axis = 0; axis < rank(); ++axis) {
      if (index[axis] >= layout_.shape[axis]) {
        panic_index_out_of_bounds(std::to_string(layout_.shape[axis]), std::to_string(index[axis]));
      }
      offset += static_cast<ptrdiff_t>(index[axis]) * layout_.strides[axis];
    }
    return element(offset);
  }

  Byte* base_ = nullptr;
  NdLayout layout_{{0}, {1}, 0};
};

}  // namespace base
