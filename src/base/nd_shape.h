// Shapes and strided layouts of n-dimensional data of dynamic rank.
//
// A layout maps an index tuple to an element offset: offset + sum(index[i] * strides[i]).
// Strides count elements, may be zero (broadcast) or negative (reversed axes). A layout
// is valid for a buffer when every element it can reach lies inside that buffer; layouts
// with a zero-length axis reach nothing and are valid for any buffer.
#pragma once

#include <boost/container/small_vector.hpp>
#include <fmt/core.h>

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/result.h"

namespace base {

using NdDims = boost::container::small_vector<size_t, 6>;
using NdStrides = boost::container::small_vector<ptrdiff_t, 6>;

// A borrowed list of sizes, indices or axes: a braced list or any contiguous container of
// size_t (std::vector, std::array, NdDims, std::span).
class SizeList {
 public:
  SizeList(std::initializer_list<size_t> list) : items_(list.begin(), list.size()) {}
  template <class R>
    requires requires(const R& range) {
      { range.data() } -> std::convertible_to<const size_t*>;
      { range.size() } -> std::convertible_to<size_t>;
    }
  SizeList(const R& range) : items_(range.data(), range.size()) {}

  std::span<const size_t> span() const { return items_; }
  size_t size() const { return items_.size(); }
  size_t operator[](size_t i) const { return items_[i]; }
  const size_t* begin() const { return items_.data(); }
  const size_t* end() const { return items_.data() + items_.size(); }

 private:
  std::span<const size_t> items_;
};

namespace nd_error {

struct RankMismatch {
  size_t shape_rank = 0;
  size_t strides_rank = 0;
  friend bool operator==(const RankMismatch&, const RankMismatch&) = default;
};
VL_RECORD(RankMismatch, "RankMismatch", shape_rank, strides_rank)

// The element count of `shape` times the element size does not fit in ptrdiff_t.
struct ShapeOverflow {
  std::vector<size_t> shape;
  size_t element_size = 0;
  friend bool operator==(const ShapeOverflow&, const ShapeOverflow&) = default;
};
VL_RECORD(ShapeOverflow, "ShapeOverflow", shape, element_size)

// The offset of the last element along `axis` overflows ptrdiff_t.
struct ExtentOverflow {
  size_t axis = 0;
  friend bool operator==(const ExtentOverflow&, const ExtentOverflow&) = default;
};
VL_RECORD(ExtentOverflow, "ExtentOverflow", axis)

// The layout reaches the elements `lowest` to `highest`; the buffer holds `capacity`.
struct OutOfBuffer {
  ptrdiff_t lowest = 0;
  ptrdiff_t highest = 0;
  size_t capacity = 0;
  friend bool operator==(const OutOfBuffer&, const OutOfBuffer&) = default;
};
VL_RECORD(OutOfBuffer, "OutOfBuffer", lowest, highest, capacity)

struct AxisOutOfRange {
  size_t axis = 0;
  size_t rank = 0;
  friend bool operator==(const AxisOutOfRange&, const AxisOutOfRange&) = default;
};
VL_RECORD(AxisOutOfRange, "AxisOutOfRange", axis, rank)

struct SliceOutOfRange {
  size_t start = 0;
  size_t end = 0;
  size_t length = 0;
  friend bool operator==(const SliceOutOfRange&, const SliceOutOfRange&) = default;
};
VL_RECORD(SliceOutOfRange, "SliceOutOfRange", start, end, length)

struct ZeroStep {
  size_t axis = 0;
  friend bool operator==(const ZeroStep&, const ZeroStep&) = default;
};
VL_RECORD(ZeroStep, "ZeroStep", axis)

struct NotPermutation {
  std::vector<size_t> axes;
  size_t rank = 0;
  friend bool operator==(const NotPermutation&, const NotPermutation&) = default;
};
VL_RECORD(NotPermutation, "NotPermutation", axes, rank)

struct NotBroadcastable {
  std::vector<size_t> shape;
  std::vector<size_t> target;
  friend bool operator==(const NotBroadcastable&, const NotBroadcastable&) = default;
};
VL_RECORD(NotBroadcastable, "NotBroadcastable", shape, target)

struct NotContiguous {
  std::vector<size_t> shape;
  std::vector<ptrdiff_t> strides;
  friend bool operator==(const NotContiguous&, const NotContiguous&) = default;
};
VL_RECORD(NotContiguous, "NotContiguous", shape, strides)

struct SizeMismatch {
  size_t expected = 0;
  size_t actual = 0;
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};
VL_RECORD(SizeMismatch, "SizeMismatch", expected, actual)

}  // namespace nd_error

// The failures of shape and layout operations, each with the offending values; each variant's
// message is written beside it in `format_display` (ndarray.cpp).
class NdError : public std::variant<nd_error::RankMismatch, nd_error::ShapeOverflow, nd_error::ExtentOverflow,
                                    nd_error::OutOfBuffer, nd_error::AxisOutOfRange, nd_error::SliceOutOfRange,
                                    nd_error::ZeroStep, nd_error::NotPermutation, nd_error::NotBroadcastable,
                                    nd_error::NotContiguous, nd_error::SizeMismatch> {
 public:
  using variant::variant;
  // Copies, moves and the generic rendering are compiled once (ndarray.cpp) rather than in
  // every translation unit that passes on or unwraps a shape result.
  NdError();
  NdError(const NdError& other);
  NdError(NdError&& other) noexcept;
  NdError& operator=(const NdError& other);
  NdError& operator=(NdError&& other) noexcept;
  ~NdError();
  friend bool operator==(const NdError&, const NdError&) = default;
  friend fmt::appender format_display(fmt::appender out, const NdError& error);
  // Defined here, hidden, so that where the rendering is instantiated (ndarray.cpp) the hook
  // is no candidate for the kinds, which convert to an error.
  friend bool debug_fmt(DebugWriter& writer, const NdError& error) { return render_rules(writer, error); }
  static bool render_rules(DebugWriter& writer, const NdError& error);
};

template <class T>
using NdResult = Result<T, NdError>;

struct NdLayout {
  NdDims shape;
  NdStrides strides;
  ptrdiff_t offset = 0;

  size_t rank() const { return shape.size(); }
  // True when some axis has length zero: the layout reaches no element.
  bool is_empty() const;
  // The product of the shape; meaningful for layouts that passed `check_extent`.
  size_t element_count() const;

  friend bool operator==(const NdLayout&, const NdLayout&) = default;
};

// The element count of a shape, checked so that count * element_size fits in ptrdiff_t.
NdResult<size_t> checked_element_count(SizeList shape, size_t element_size);

// Strides of a row-major (C order) contiguous layout of `shape`.
NdStrides row_major_strides(SizeList shape);
NdLayout row_major_layout(SizeList shape);
// Row-major contiguous from `offset` on: the walk is one run of stride 1.
bool is_row_major_contiguous(const NdLayout& layout);

// Checks that every element `layout` reaches lies within a buffer of `byte_length` bytes
// holding elements of `element_size` bytes, and that the element count times the element
// size fits in ptrdiff_t. All arithmetic is checked.
NdResult<void> check_extent(const NdLayout& layout, size_t element_size, size_t byte_length);

// The same walk with fewer axes: from the innermost axis outwards, axes of length 1 are
// dropped and an axis whose stride equals length * stride of the run inside it joins that
// run. An empty layout coalesces to one axis of length 0.
NdLayout coalesce_axes(const NdLayout& layout);

// Transformations of a valid layout into a valid layout over the same buffer.
//
// Elements start, start + step, ... below end of `axis` for step > 0; end - 1,
// end - 1 + step, ... not below start for step < 0. Requires start <= end <= length.
NdResult<NdLayout> slice_axis(const NdLayout& layout, size_t axis, size_t start, size_t end, ptrdiff_t step);
// Axis i of the result is axis axes[i] of `layout`.
NdResult<NdLayout> permute_axes(const NdLayout& layout, SizeList axes);
bool is_permutation(SizeList axes);
// Broadcasting aligns trailing axes; an axis of length 1 or a new leading axis gets stride 0.
NdResult<NdLayout> broadcast_layout(const NdLayout& layout, SizeList shape, size_t element_size);
// Only for row-major contiguous (or empty) layouts; the element count must not change.
NdResult<NdLayout> reshape_layout(const NdLayout& layout, SizeList shape);

}  // namespace base
