// Short builders of tensors for the tensor record and tensor map tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/nd_array.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common::tensor_test {

inline Shape unlabeled(std::vector<uint64_t> sizes) { return UnlabeledShape{std::move(sizes)}; }

// Untagged axes from (size, stride) pairs.
inline Shape strided(std::vector<std::pair<uint64_t, int64_t>> axes, int64_t offset = 0) {
  StridedShape shape;
  for (const auto& [size, stride] : axes) shape.axes.push_back(StridedAxis{NoneTag{}, size, stride});
  shape.offset = offset;
  return shape;
}

// Per-tensor (no axes) quantization with `count` parameters.
inline QuantizationInfo per_tensor(size_t count) {
  return QuantizationInfo{std::vector<QuantizationParameter>(count, QuantizationParameter{-1.0, 1.0}), {}};
}

inline TensorLike tensor_on(Shape shape, ElementType type, std::vector<uint8_t> bytes) {
  TensorLike tensor(std::move(shape), std::move(type));
  tensor.buffer = IrBuffer::from_vec(std::move(bytes));
  return tensor;
}

inline std::vector<uint8_t> bytes_of(const IrBuffer& buffer) {
  return {buffer.as_slice().begin(), buffer.as_slice().end()};
}

// "ok" or the error's message.
template <class R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : result.error().message();
}

// The elements in row-major order; their number must match the shape.
template <class T>
base::NdArray<T> array_of(std::vector<size_t> shape, const std::vector<T>& elements) {
  base::NdArray<T> array = base::NdArray<T>::for_overwrite(shape).value();
  if (array.size() != elements.size()) throw std::invalid_argument("element count differs from the shape");
  std::copy(elements.begin(), elements.end(), array.elements().begin());
  return array;
}

}  // namespace npu_ir_common::tensor_test
