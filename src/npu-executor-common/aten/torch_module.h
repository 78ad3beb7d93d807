// libtorch on first use: the ATen module (torch_abi.h) is loaded by the first call that needs
// it, once per process, and stays loaded. It is looked for beside the object holding this code
// (the installed extension module's folder) and then where the build tree made it; libtorch
// comes with it, found through the module's own run paths. A module that cannot be loaded is
// the error "cannot load the ATen module {file}: {dlerror's text}", each time it is needed.
//
// `TorchTensor` holds one tensor of the module; `TorchOperator` calls one libtorch operator
// by its schema name on tagged arguments. libtorch's failures are "Internal torch error: "
// with libtorch's message (without its backtrace).
#pragma once

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/aten/torch_abi.h"

namespace npu_executor_common {

// The module's table, loading it on the first call.
base::Result<const torch_abi::Table*, base::Report> torch_table();
// The table of the module in `file`, loaded now (and kept loaded).
base::Result<const torch_abi::Table*, base::Report> load_torch_module(const std::string& file);

// "Internal torch error: " and the module's last failure on this thread.
base::Report torch_failure(const torch_abi::Table& table);

// Whether libtorch's threads are fixed at `count` (for tests and benchmarks that compare
// results or times); loads the module.
base::Result<void, base::Report> set_torch_threads(int32_t count);

class TorchTensor {
 public:
  TorchTensor() = default;
  // Takes over a tensor of the loaded module.
  explicit TorchTensor(const torch_abi::Tensor& held) : held_(held) {}
  TorchTensor(TorchTensor&& other) noexcept : held_(other.held_) { other.held_ = {}; }
  TorchTensor& operator=(TorchTensor&& other) noexcept;
  TorchTensor(const TorchTensor&) = delete;
  TorchTensor& operator=(const TorchTensor&) = delete;
  ~TorchTensor();

  std::byte* data() const { return static_cast<std::byte*>(held_.data); }
  int8_t type() const { return held_.type; }
  uint32_t element_size() const { return held_.element_size; }
  std::span<const int64_t> sizes() const { return {held_.sizes, held_.rank}; }
  std::span<const int64_t> strides() const { return {held_.strides, held_.rank}; }
  const void* handle() const { return held_.handle; }
  torch_abi::Arg arg() const {
    torch_abi::Arg value{.kind = torch_abi::ArgKind::Tensor};
    value.handle = held_.handle;
    return value;
  }

 private:
  torch_abi::Tensor held_;
};

// The tensor results of one libtorch call, in order; the usual one or two stay inline.
using TorchResults = boost::container::small_vector<TorchTensor, 2>;
using TorchTensors = base::Result<TorchResults, base::Report>;

class TorchOperator {
 public:
  constexpr TorchOperator(const char* name, const char* overload) : name_(name), overload_(overload) {}
  // The operator on the arguments in its schema's order, its tensor results in order.
  TorchTensors operator()(std::span<const torch_abi::Arg> args) const;
  // The first result.
  base::Result<TorchTensor, base::Report> one(std::span<const torch_abi::Arg> args) const;

 private:
  // The call, its results added to `results`; the failure, if any.
  std::optional<base::Report> call_into(std::span<const torch_abi::Arg> args, TorchResults& results) const;

  const char* name_;
  const char* overload_;
  mutable std::atomic<const void*> found_{nullptr};
};

inline torch_abi::Arg int_arg(int64_t value) { return {.kind = torch_abi::ArgKind::Int, .integer = value}; }
inline torch_abi::Arg double_arg(double value) { return {.kind = torch_abi::ArgKind::Double, .real = value}; }
inline torch_abi::Arg bool_arg(bool value) { return {.kind = torch_abi::ArgKind::Bool, .integer = value ? 1 : 0}; }
inline torch_abi::Arg none_arg() { return {}; }
inline torch_abi::Arg int_list_arg(std::span<const int64_t> values) {
  torch_abi::Arg list{.kind = torch_abi::ArgKind::IntList};
  list.ints = values.data();
  list.count = values.size();
  return list;
}
inline torch_abi::Arg double_list_arg(std::span<const double> values) {
  torch_abi::Arg list{.kind = torch_abi::ArgKind::DoubleList};
  list.reals = values.data();
  list.count = values.size();
  return list;
}

}  // namespace npu_executor_common
