// Helpers of the tests that hold libtorch tensors: libtorch on one thread for every test, the
// values of a libtorch tensor, and tensors passed between the test and the ATen module (the
// test links the same libtorch as the module, so a module tensor is a libtorch tensor here).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "npu-executor-common/aten/torch_module.h"

namespace npu_executor_common::testing {

// A libtorch tensor's elements in row-major order.
template <class T>
std::vector<T> torch_values(const at::Tensor& tensor) {
  const at::Tensor dense = tensor.contiguous();
  const T* data = dense.const_data_ptr<T>();
  return {data, data + dense.numel()};
}

// The libtorch tensor that a module tensor holds: a module handle is a libtorch TensorImpl.
inline at::Tensor torch_of(const TorchTensor& tensor) {
  auto* impl = static_cast<c10::TensorImpl*>(const_cast<void*>(tensor.handle()));
  return at::Tensor(c10::intrusive_ptr<c10::TensorImpl, c10::UndefinedTensorImpl>::reclaim_copy(impl));
}

// A libtorch tensor handed to the module's side (an alias of it: same memory, sizes, strides
// and type).
inline TorchTensor held(const at::Tensor& tensor) {
  static const TorchOperator alias{"aten::alias", ""};
  torch_abi::Arg arg{.kind = torch_abi::ArgKind::Tensor};
  arg.handle = tensor.unsafeGetTensorImpl();
  return alias.one(std::span(&arg, 1)).value();
}

inline TorchResults held_list(std::vector<at::Tensor> tensors) {
  TorchResults out;
  for (const at::Tensor& tensor : tensors) out.push_back(held(tensor));
  return out;
}

}  // namespace npu_executor_common::testing
