#include "npu-executor-common/conv/relayout.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vod-izodo/pad.h"
#include "vod-izodo/parallel_chunks.h"

namespace npu_executor_common {

namespace {

// The rows [first, last) of the row-major array `out` of shape `shape`: each row holds the
// input row it lands on between `before` and `before` + extent fill cells on every axis, and
// `fill` elsewhere. `before` holds no negative amount.
template <class T>
void fill_rows(const base::NdView<T>& input, std::span<const size_t> shape, std::span<const size_t> before,
               const T& fill, T* out, size_t first, size_t last) {
  const size_t outer = shape.size() - 1;
  const size_t width = shape[outer];
  const std::span<const size_t> extents = input.shape();
  const std::span<const ptrdiff_t> strides = input.strides();
  const std::byte* base = input.base_bytes();
  std::vector<size_t> index(outer);
  size_t rest = first;
  for (size_t axis = outer; axis-- > 0;) {
    index[axis] = rest % shape[axis];
    rest /= shape[axis];
  }
  const size_t lead = before[outer];
  const size_t run = extents[outer];
  const ptrdiff_t step = strides[outer];
  for (size_t row = first; row < last; ++row) {
    T* to = out + row * width;
    ptrdiff_t offset = input.layout().offset;
    bool inside = run > 0;
    for (size_t axis = 0; inside && axis < outer; ++axis) {
      inside = index[axis] >= before[axis] && index[axis] - before[axis] < extents[axis];
      offset += static_cast<ptrdiff_t>(index[axis] - before[axis]) * strides[axis];
    }
    if (!inside) {
      std::fill_n(to, width, fill);
    } else {
      std::fill_n(to, lead, fill);
      const std::byte* from = base + offset * static_cast<ptrdiff_t>(sizeof(T));
      if (step == 1) {
        std::memcpy(to + lead, from, run * sizeof(T));
      } else {
        const ptrdiff_t step_bytes = step * static_cast<ptrdiff_t>(sizeof(T));
        for (size_t k = 0; k < run; ++k) std::memcpy(to + lead + k, from + static_cast<ptrdiff_t>(k) * step_bytes, sizeof(T));
      }
      std::fill_n(to + lead + run, width - lead - run, fill);
    }
    for (size_t axis = outer; axis-- > 0;) {
      if (++index[axis] < shape[axis]) break;
      index[axis] = 0;
    }
  }
}

// The array of `shape` (every extent above 0) filled from `input` as fill_rows has it.
template <class T>
base::NdArray<T> spread_rows(const base::NdView<T>& input, std::span<const size_t> shape,
                             std::span<const size_t> before, const T& fill) {
  base::NdArray<T> output = base::NdArray<T>::for_overwrite(shape).value();
  const size_t width = shape.back();
  const size_t rows = output.size() / width;
  // About 2^14 elements a chunk at least.
  const size_t grain = std::max<size_t>(1, (size_t{1} << 14) / width);
  T* out = output.elements().data();
  vod_izodo::parallel_chunks(0, rows, grain, [&](size_t first, size_t last) {
    fill_rows(input, shape, before, fill, out, first, last);
  });
  return output;
}

}  // namespace

template <class T>
base::Result<base::NdArray<T>, base::Report> padded_row_major(base::NdView<T> input,
                                                             std::span<const vod_izodo::PadPair> padding,
                                                             const T& fill) {
  const bool crops = std::ranges::any_of(padding, [](const vod_izodo::PadPair& pad) {
    return pad.first < 0 || pad.second < 0;
  });
  if (input.rank() == 0 || crops || padding.size() != input.rank()) return vod_izodo::pad_array(input, padding, fill);
  const base::NdDims shape = VL_TRY(vod_izodo::padded_shape(input.shape(), padding));
  std::vector<size_t> before;
  for (const vod_izodo::PadPair& pad : padding) before.push_back(static_cast<size_t>(pad.first));
  return spread_rows(input, shape, before, fill);
}

template <class T>
base::NdArray<T> row_major_copy(base::NdView<T> view) {
  if (view.rank() == 0 || view.is_empty()) return base::NdArray<T>::copy_of(view);
  const std::vector<size_t> before(view.rank(), 0);
  return spread_rows(view, view.shape(), before, T{});
}

VL_CONV_RELAYOUT_INSTANCES(, float)
VL_CONV_RELAYOUT_INSTANCES(, npu_ir_common::bf16)
VL_CONV_RELAYOUT_INSTANCES(, int8_t)
VL_CONV_RELAYOUT_INSTANCES(, uint8_t)

}  // namespace npu_executor_common
