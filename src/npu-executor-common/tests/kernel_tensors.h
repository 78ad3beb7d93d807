// Tensors for the kernel tests: unlabeled and strided shapes, values laid into buffers, and the
// values read back; arrays of elements and the bits of floats.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/nd_array.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common::testing {

inline npu_ir_common::Shape dims(std::vector<uint64_t> sizes) {
  return npu_ir_common::UnlabeledShape{std::move(sizes)};
}

// Axes of (size, stride) in elements, outermost first.
inline npu_ir_common::Shape strided(std::vector<std::pair<uint64_t, int64_t>> axes, int64_t offset = 0) {
  npu_ir_common::StridedShape shape;
  for (const auto& [size, stride] : axes) shape.axes.push_back({npu_ir_common::NoneTag{}, size, stride});
  shape.offset = offset;
  return shape;
}

// `rows` rows of `columns` elements, each row padded to a multiple of `alignment` elements (an
// aligned tail).
inline npu_ir_common::Shape aligned_rows(uint64_t rows, uint64_t columns, uint64_t alignment) {
  npu_ir_common::BufferShape shape;
  shape.in_slice_shape.inner = {{npu_ir_common::NoneTag{}, rows}};
  shape.tail_shape.inner = {{npu_ir_common::NoneTag{}, columns}};
  shape.tail_shape_alignment = alignment;
  return shape;
}

template <class T>
npu_ir_common::TensorLike tensor(npu_ir_common::Shape shape, npu_ir_common::ElementType type, std::vector<T> values) {
  npu_ir_common::TensorLike t(std::move(shape), std::move(type));
  t.buffer = npu_ir_common::IrBuffer::from_vec(std::move(values));
  return t;
}

template <class T = float>
std::vector<T> values_of(const npu_ir_common::IrBuffer& buffer) {
  std::vector<T> values(buffer.len() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), buffer.as_slice().data(), values.size() * sizeof(T));
  return values;
}

inline npu_ir_common::TensorLikeMap map_of(std::vector<npu_ir_common::TensorLike> tensors) {
  npu_ir_common::TensorLikeMap map;
  for (size_t i = 0; i < tensors.size(); ++i) map.insert(npu_ir_common::TensorIndex{i}, std::move(tensors[i]));
  return map;
}

template <class T>
base::NdArray<T> array(base::SizeList shape, std::vector<T> values) {
  return base::NdArray<T>::from_elements(shape, values).value();
}

template <class T>
std::vector<T> elements_of(const base::NdArray<T>& array) {
  return {array.elements().begin(), array.elements().end()};
}

inline uint32_t bits(float value) { return std::bit_cast<uint32_t>(value); }

// A Label tag of the text.
inline npu_ir_common::AxisTag label_tag(const char* text) { return npu_ir_common::AxisTag::new_label(text); }

// n floats counting up from `first`.
inline std::vector<float> counted(std::size_t n, float first = 1) {
  std::vector<float> values(n);
  for (std::size_t k = 0; k < n; ++k) values[k] = first + static_cast<float>(k);
  return values;
}

}  // namespace npu_executor_common::testing
