// Element-wise conversion of an n-dimensional view into a new owned array of the same axis
// lengths, optionally paired element by element with a strided grid of per-element
// parameters (quantization parameters repeat along the axes that are not quantized).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "base/debug.h"
#include "base/ndarray.h"
#include "base/panic.h"

namespace npu_ir_common {

// Values laid out over a tensor's index space: element (i0, .., ik) is
// values[layout.offset + sum(i_j x layout.strides[j])].
template <class P>
struct ParameterGrid {
  std::span<const P> values;
  base::NdLayout layout;
};

namespace map_elements_detail {

// The result array, every element of which the caller writes; a shape whose element count
// overflows stops the operation.
template <class Out>
base::NdArray<Out> allocate(std::span<const size_t> shape) {
  auto array = base::NdArray<Out>::for_overwrite(base::SizeList(shape));
  if (!array) {
    base::panic(
        fmt::format("shape {:?} is too large: the product of its non-zero axis lengths overflows", base::dbg(shape)));
  }
  return std::move(*array);
}

// The offsets of a layout in row-major order, one per call of next().
class RowMajorOffsets {
 public:
  explicit RowMajorOffsets(const base::NdLayout& layout)
      : layout_(layout), counters_(layout.rank(), 0), offset_(layout.offset) {}

  ptrdiff_t next() {
    const ptrdiff_t current = offset_;
    size_t axis = layout_.rank();
    while (axis > 0) {
      --axis;
      if (++counters_[axis] < layout_.shape[axis]) {
        offset_ += layout_.strides[axis];
        return current;
      }
      counters_[axis] = 0;
      offset_ -= layout_.strides[axis] * static_cast<ptrdiff_t>(layout_.shape[axis] - 1);
    }
    return current;
  }

 private:
  const base::NdLayout& layout_;
  base::NdDims counters_;
  ptrdiff_t offset_;
};

}  // namespace map_elements_detail

// result[i] = convert(input[i]) for every index i.
template <class Out, class In, class Convert>
base::NdArray<Out> map_elements(const base::NdView<In>& input, Convert&& convert) {
  base::NdArray<Out> result = map_elements_detail::allocate<Out>(input.shape());
  Out* out = result.elements().data();
  input.for_each([&](In value) { *out++ = convert(value); });
  return result;
}

// result[i] = convert(input[i], parameters[i]); the grid must have the input's axis lengths.
// The parameter of a row's first element is looked up once per row; along the row the grid
// advances by its last stride (0 when the last axis is not quantized).
template <class Out, class In, class P, class Convert>
base::NdArray<Out> map_elements(const base::NdView<In>& input, const ParameterGrid<P>& parameters, Convert&& convert) {
  const std::span<const size_t> shape = input.shape();
  const std::span<const size_t> grid_shape(parameters.layout.shape);
  if (!std::ranges::equal(shape, grid_shape)) {
    base::panic_assert_eq_failed(fmt::format("{:?}", base::dbg(shape)), fmt::format("{:?}", base::dbg(grid_shape)));
  }
  base::NdArray<Out> result = map_elements_detail::allocate<Out>(shape);
  if (result.size() == 0) return result;
  base::NdLayout rows = parameters.layout;
  size_t row_length = 1;
  ptrdiff_t step = 0;
  if (!shape.empty()) {
    row_length = rows.shape.back();
    step = rows.strides.back();
    rows.shape.pop_back();
    rows.strides.pop_back();
  }
  map_elements_detail::RowMajorOffsets row_starts(rows);
  Out* out = result.elements().data();
  const auto walk = [&]<bool kConstantAlongRows>(std::bool_constant<kConstantAlongRows>) {
    const P* row = parameters.values.data() + row_starts.next();
    size_t column = 0;
    input.for_each([&](In value) {
      if constexpr (kConstantAlongRows) {
        *out++ = convert(value, *row);
      } else {
        *out++ = convert(value, row[static_cast<ptrdiff_t>(column) * step]);
      }
      if (++column == row_length) {
        column = 0;
        row = parameters.values.data() + row_starts.next();
      }
    });
  };
  if (step == 0) {
    walk(std::true_type{});
  } else {
    walk(std::false_type{});
  }
  return result;
}

}  // namespace npu_ir_common
