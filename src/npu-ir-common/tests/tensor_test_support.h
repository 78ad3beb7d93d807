// Short builders of tensors for the tensor record and tensor map tests, and of the element
// types, buffers and element lists the element and buffer tests share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/nd_array.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common::tensor_test {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// A type of `kind` quantized per tensor over [min, max].
inline ElementType per_tensor(ElementKind kind, double min, double max) {
  return ElementType(kind, QuantizationInfo{{{min, max}}, {}});
}

inline TensorLike tensor_on(Shape shape, ElementType type, std::vector<uint8_t> bytes) {
  TensorLike tensor(std::move(shape), std::move(type));
  tensor.buffer = IrBuffer::from_vec(std::move(bytes));
  return tensor;
}

inline std::vector<uint8_t> bytes_of(const IrBuffer& buffer) {
  return {buffer.as_slice().begin(), buffer.as_slice().end()};
}

// A buffer of `size` bytes 0, 1, 2, ...
inline IrBuffer counting_buffer(uint64_t size) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return IrBuffer::from_vec(std::move(bytes));
}

// The elements of a view in row-major order, of an array, or of a buffer read as a T array.
template <class T>
std::vector<T> elements_of(const base::NdView<T>& view) {
  const HostVec<T> elements = to_row_major_vec(view);
  return {elements.begin(), elements.end()};
}

template <class T>
std::vector<T> elements_of(const base::NdArray<T>& array) {
  return {array.elements().begin(), array.elements().end()};
}

template <class T>
std::vector<T> elements_of(const IrBuffer& buffer) {
  const auto& slice = buffer.as_slice();
  std::vector<T> out(slice.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), slice.data(), out.size() * sizeof(T));
  return out;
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
