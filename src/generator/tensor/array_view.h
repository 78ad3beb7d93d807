// A plain n-dimensional window on elements in memory: the address of the element whose indices
// are all 0, the extent of each axis and the signed element step of each. It owns nothing and
// holds no lock; whoever made it keeps the memory (and its lock) alive while it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace generator {

template <class T, std::size_t R>
struct ArrayView {
  T* data = nullptr;
  std::array<std::uint64_t, R> shape{};
  std::array<std::int64_t, R> strides{};

  T& at(const std::array<std::uint64_t, R>& index) const {
    std::int64_t position = 0;
    for (std::size_t axis = 0; axis < R; ++axis) position += static_cast<std::int64_t>(index[axis]) * strides[axis];
    return data[position];
  }
};

}  // namespace generator
