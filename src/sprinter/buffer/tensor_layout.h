// How the elements of an n-dimensional tensor lie in a buffer window: the extent and the
// element step of each axis and the position of the element whose indices are all 0. All
// quantities count elements. Steps may be negative (the base then leaves room before the
// first element); no strides mean C-contiguous (row-major).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/result.h"

namespace npu_ir_common {
class Shape;
}  // namespace npu_ir_common

namespace sprinter {

// The failures of layout operations, their messages listed in kind order in tensor_layout.cpp;
// OutOfBounds also stands for every index or bound out of range.
VL_ENUM_CLASS(TensorLayoutError, uint8_t, NdimMismatch, OutOfBounds, SliceNdimMismatch, DecomposeShapeMismatch,
              ExplicitStridesForEmpty)
fmt::appender format_display(fmt::appender out, TensorLayoutError error);

namespace slice_item {
// The elements start..end of an axis (0 and the extent by default).
struct Range {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
};
VL_RECORD(Range, "Range", start, end)
// One element of an axis; the axis disappears.
struct Index {
  int64_t index = 0;
};
VL_TUPLE_RECORD(Index, "Index", index)
// A new axis of extent 1.
struct NewAxis {};
VL_RECORD(NewAxis, "NewAxis")
}  // namespace slice_item

using SliceItem = std::variant<slice_item::Range, slice_item::Index, slice_item::NewAxis>;

class TensorLayout {
 public:
  // The layout with base 0, or the least base its negative steps need, and its span (the
  // consecutive elements it occupies). Strides equal to the C-contiguous steps are dropped.
  static base::Result<std::pair<TensorLayout, uint64_t>, TensorLayoutError> make(std::vector<uint64_t> shape,
                                                                                 std::vector<int64_t> strides);
  static base::Result<TensorLayout, TensorLayoutError> contiguous(std::vector<uint64_t> shape);
  // NdimMismatch unless both have as many entries.
  static base::Result<TensorLayout, TensorLayoutError> with_strides(std::vector<uint64_t> shape,
                                                                    std::vector<int64_t> strides);
  // As with_strides, then OutOfBounds when `base` is below the least base.
  static base::Result<TensorLayout, TensorLayoutError> with_base(std::vector<uint64_t> shape,
                                                                 std::vector<int64_t> strides, uint64_t base);

  // The layout of a tensor's elements in its buffer: for labeled, projection and buffer shapes
  // one axis of the shape's volume; for the other kinds the sizes, strides and element offset
  // of the shape's strided form, with no strides when an axis is empty. OutOfBounds for a
  // negative stride or offset, and when the shape cannot give its volume or strided form.
  static base::Result<TensorLayout, TensorLayoutError> from_shape(const npu_ir_common::Shape& shape);

  // The same layout with `base` as its base; OutOfBounds when it is below the least base (the
  // reach of the negative steps).
  base::Result<TensorLayout, TensorLayoutError> rebased(uint64_t base) const;

  uint64_t base() const noexcept { return base_; }
  const std::vector<uint64_t>& shape() const noexcept { return shape_; }
  const std::vector<int64_t>& strides() const noexcept { return strides_; }

  // The elements a window must hold for the layout.
  uint64_t min_len() const;
  // The sub-tensor the items select (one Range or Index per axis, NewAxis anywhere), over
  // the same window; never copies.
  base::Result<TensorLayout, TensorLayoutError> slice(std::span<const SliceItem> items) const;

  friend bool operator==(const TensorLayout&, const TensorLayout&) = default;
  // TensorLayout { base: 7, shape: [2], strides: [] }
  friend bool debug_fmt(base::DebugWriter& writer, const TensorLayout& layout);

 private:
  TensorLayout(uint64_t base, std::vector<uint64_t> shape, std::vector<int64_t> strides)
      : base_(base), shape_(std::move(shape)), strides_(std::move(strides)) {}

  uint64_t base_ = 0;
  std::vector<uint64_t> shape_;
  std::vector<int64_t> strides_;
};

}  // namespace sprinter
