// The five parts of the buffer, strided-buffer and projection shapes (chip, cluster,
// partitioning, in-slice, tail), walked in that order: axis positions count through the parts,
// outermost first within a part. One set of walks for the three records, whose parts are
// tagged shapes or strided axes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_ir_common::five_parts {

inline std::vector<TaggedAxis>& axes_of(TaggedShape& part) { return part.inner; }
inline const std::vector<TaggedAxis>& axes_of(const TaggedShape& part) { return part.inner; }
inline std::vector<StridedAxis>& axes_of(StridedAxes& part) { return part.axes; }
inline const std::vector<StridedAxis>& axes_of(const StridedAxes& part) { return part.axes; }

// Pointers to the parts, const when the shape is.
template <class Shape>
auto parts(Shape& shape) {
  return std::array{&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape, &shape.in_slice_shape,
                    &shape.tail_shape};
}

template <class Shape>
std::size_t ndim(const Shape& shape) {
  std::size_t n = 0;
  for (const auto* part : parts(shape)) n += axes_of(*part).size();
  return n;
}

// The part holding a position and the position within it; none past the last axis.
template <class Shape>
std::optional<std::pair<std::size_t, std::size_t>> locate(const Shape& shape, uint64_t position) {
  std::size_t k = 0;
  for (const auto* part : parts(shape)) {
    const std::size_t length = axes_of(*part).size();
    if (position < length) return std::pair{k, static_cast<std::size_t>(position)};
    position -= length;
    ++k;
  }
  return std::nullopt;
}

template <class Shape>
auto* find_axis(Shape& shape, uint64_t position) {
  using Axis = std::remove_reference_t<decltype(axes_of(*parts(shape)[0]).front())>;
  const std::optional<std::pair<std::size_t, std::size_t>> at = locate(shape, position);
  if (!at) return static_cast<Axis*>(nullptr);
  return &axes_of(*parts(shape)[at->first])[at->second];
}

// The axis at a position; past the last axis a broken invariant.
template <class Shape>
auto& axis_at(Shape& shape, uint64_t position) {
  auto* axis = find_axis(shape, position);
  if (axis == nullptr) base::panic_unwrap_none();
  return *axis;
}

template <class Shape>
void remove_axis(Shape& shape, uint64_t position) {
  const std::optional<std::pair<std::size_t, std::size_t>> at = locate(shape, position);
  if (!at) base::panic_unwrap_none();
  auto& axes = axes_of(*parts(shape)[at->first]);
  axes.erase(axes.begin() + static_cast<std::ptrdiff_t>(at->second));
}

// Pointers to every axis in position order.
template <class Shape>
auto all_axes(Shape& shape) {
  using Axis = std::remove_reference_t<decltype(axes_of(*parts(shape)[0]).front())>;
  std::vector<Axis*> axes;
  for (auto* part : parts(shape)) {
    for (auto& axis : axes_of(*part)) axes.push_back(&axis);
  }
  return axes;
}

// Copies of the axes at the positions, in their order.
template <class Axis, class Shape>
std::vector<Axis> permuted_axes(const Shape& shape, std::span<const uint8_t> order) {
  std::vector<Axis> permuted;
  permuted.reserve(order.size());
  for (const uint8_t position : order) permuted.push_back(Axis(axis_at(shape, position)));
  return permuted;
}

}  // namespace npu_ir_common::five_parts
