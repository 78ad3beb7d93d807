// Helpers of the tests that hold libtorch tensors: libtorch on one thread for every test, and
// the values of a libtorch tensor.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

namespace npu_executor_common::testing {

// A libtorch tensor's elements in row-major order.
template <class T>
std::vector<T> torch_values(const at::Tensor& tensor) {
  const at::Tensor dense = tensor.contiguous();
  const T* data = dense.const_data_ptr<T>();
  return {data, data + dense.numel()};
}

}  // namespace npu_executor_common::testing
