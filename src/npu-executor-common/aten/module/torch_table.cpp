// The ATen module: libtorch behind the plain table of torch_abi.h. Every libtorch failure is
// caught here and kept as this thread's text; nothing thrown leaves the module.
//
// Nothing here is differentiated: operators are called below autograd, whose kernels would
// only pass the call on (no tensor of the module requires a gradient).
#include <ATen/Parallel.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/ivalue.h>
#include <ATen/ops/from_blob.h>
#include <ATen/ops/scalar_tensor.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "npu-executor-common/aten/torch_abi.h"

namespace {

namespace abi = npu_executor_common::torch_abi;

static_assert(static_cast<int8_t>(abi::ScalarType::Byte) == static_cast<int8_t>(at::kByte));
static_assert(static_cast<int8_t>(abi::ScalarType::Char) == static_cast<int8_t>(at::kChar));
static_assert(static_cast<int8_t>(abi::ScalarType::Short) == static_cast<int8_t>(at::kShort));
static_assert(static_cast<int8_t>(abi::ScalarType::Int) == static_cast<int8_t>(at::kInt));
static_assert(static_cast<int8_t>(abi::ScalarType::Long) == static_cast<int8_t>(at::kLong));
static_assert(static_cast<int8_t>(abi::ScalarType::Half) == static_cast<int8_t>(at::kHalf));
static_assert(static_cast<int8_t>(abi::ScalarType::Float) == static_cast<int8_t>(at::kFloat));
static_assert(static_cast<int8_t>(abi::ScalarType::Double) == static_cast<int8_t>(at::kDouble));
static_assert(static_cast<int8_t>(abi::ScalarType::Bool) == static_cast<int8_t>(at::kBool));
static_assert(static_cast<int8_t>(abi::ScalarType::BFloat16) == static_cast<int8_t>(at::kBFloat16));
static_assert(static_cast<int8_t>(abi::ScalarType::Float8e5m2) == static_cast<int8_t>(at::kFloat8_e5m2));
static_assert(static_cast<int8_t>(abi::ScalarType::Float8e4m3fn) == static_cast<int8_t>(at::kFloat8_e4m3fn));

thread_local std::string last_error_text;

bool failed(const std::exception& failure) {
  const auto* error = dynamic_cast<const c10::Error*>(&failure);
  last_error_text = error != nullptr ? error->what_without_backtrace() : failure.what();
  return false;
}

bool failed(std::string text) {
  last_error_text = std::move(text);
  return false;
}

// A handle is the tensor's TensorImpl, holding one reference of its own.
abi::Tensor held(at::Tensor tensor) {
  abi::Tensor out;
  out.data = tensor.data_ptr();
  out.type = static_cast<int8_t>(tensor.scalar_type());
  out.element_size = static_cast<uint32_t>(tensor.element_size());
  out.rank = static_cast<uint32_t>(tensor.dim());
  out.sizes = tensor.sizes().data();
  out.strides = tensor.strides().data();
  out.handle = tensor.unsafeReleaseTensorImpl();
  return out;
}

at::Tensor tensor_of(const void* handle) {
  auto* impl = static_cast<c10::TensorImpl*>(const_cast<void*>(handle));
  return at::Tensor(c10::intrusive_ptr<c10::TensorImpl, c10::UndefinedTensorImpl>::reclaim_copy(impl));
}

c10::IValue value_of(const abi::Arg& arg) {
  switch (arg.kind) {
    case abi::ArgKind::None: return {};
    case abi::ArgKind::Tensor: return tensor_of(arg.handle);
    case abi::ArgKind::Int: return arg.integer;
    case abi::ArgKind::Double: return arg.real;
    case abi::ArgKind::Bool: return arg.integer != 0;
    case abi::ArgKind::IntList: return std::vector<int64_t>(arg.ints, arg.ints + arg.count);
    case abi::ArgKind::TensorList: {
      std::vector<at::Tensor> list;
      list.reserve(arg.count);
      for (size_t k = 0; k < arg.count; ++k) list.push_back(tensor_of(arg.handles[k]));
      return list;
    }
    case abi::ArgKind::OptionalTensorList: {
      c10::List<std::optional<at::Tensor>> list;
      list.reserve(arg.count);
      for (size_t k = 0; k < arg.count; ++k) {
        list.push_back(arg.handles[k] == nullptr ? std::optional<at::Tensor>() : tensor_of(arg.handles[k]));
      }
      return list;
    }
    case abi::ArgKind::String: return std::string(arg.text);
    case abi::ArgKind::Device:
      return c10::Device(static_cast<c10::DeviceType>(arg.integer),
                         static_cast<c10::DeviceIndex>(static_cast<int64_t>(arg.count) - 1));
  }
  return {};
}

bool is_tensor_argument(const c10::Argument& argument) {
  const c10::TypePtr& type = argument.type();
  if (type->kind() == c10::TypeKind::TensorType) return true;
  const auto optional = type->cast<c10::OptionalType>();
  return optional && optional->getElementType()->kind() == c10::TypeKind::TensorType;
}

// Names mostly differ in their first letter, which is looked at before the rest.
bool same_name(const std::string& schema_name, const char* name) {
  return schema_name[0] == name[0] && std::strcmp(schema_name.c_str(), name) == 0;
}

// The first name among the arguments that the schema does not have, as the failure's text.
std::optional<std::string> unknown_name(const c10::FunctionSchema& schema, const abi::Arg* args, const abi::Arg* end) {
  for (const abi::Arg* arg = args; arg != end; ++arg) {
    if (arg->name != nullptr && !schema.argumentIndexWithName(arg->name)) {
      return "the operator " + schema.name() + "." + schema.overload_name() + " has no argument " + arg->name;
    }
  }
  return std::nullopt;
}

// The stack of a call whose arguments are (partly) named, in the schema's order. A name the
// schema lacks is refused before anything else.
std::optional<std::string> named_stack(const c10::FunctionSchema& schema, const abi::Arg* args, size_t count,
                                       torch::jit::Stack& stack) {
  const abi::Arg* const end = args + count;
  const auto named = static_cast<size_t>(std::count_if(args, end, [](const abi::Arg& arg) { return arg.name != nullptr; }));
  size_t named_taken = 0;
  const abi::Arg* next_unnamed = std::find_if(args, end, [](const abi::Arg& arg) { return arg.name == nullptr; });
  for (const c10::Argument& argument : schema.arguments()) {
    const abi::Arg* given = std::find_if(
        args, end, [&](const abi::Arg& arg) { return arg.name != nullptr && same_name(argument.name(), arg.name); });
    if (given != end) {
      stack.push_back(value_of(*given));
      ++named_taken;
    } else if (!argument.kwarg_only() && is_tensor_argument(argument) && next_unnamed != end) {
      stack.push_back(value_of(*next_unnamed));
      next_unnamed = std::find_if(next_unnamed + 1, end, [](const abi::Arg& arg) { return arg.name == nullptr; });
    } else if (argument.default_value()) {
      stack.push_back(*argument.default_value());
    } else if (argument.type()->kind() == c10::TypeKind::OptionalType) {
      stack.emplace_back();
    } else {
      if (auto unknown = unknown_name(schema, args, end)) return unknown;
      return "no value for the argument " + argument.name() + " of " + schema.name() + "." + schema.overload_name();
    }
  }
  // Every name given was taken unless one is unknown (or given twice, the first one counting).
  if (named_taken != named) {
    if (auto unknown = unknown_name(schema, args, end)) return unknown;
  }
  if (next_unnamed != end) {
    return "the operator " + schema.name() + "." + schema.overload_name() + " takes fewer tensors than given";
  }
  return std::nullopt;
}

const char* last_error() { return last_error_text.c_str(); }

bool wrap_memory(void* data, int8_t type, uint32_t rank, const int64_t* sizes, const int64_t* strides,
                 abi::Tensor* out) {
  try {
    const at::TensorOptions options = at::TensorOptions().dtype(static_cast<at::ScalarType>(type));
    const at::IntArrayRef shape(sizes, rank);
    // libtorch makes row-major strides itself in less time than it takes given ones.
    *out = held(strides == nullptr ? at::from_blob(data, shape, options)
                                   : at::from_blob(data, shape, at::IntArrayRef(strides, rank), options));
    return true;
  } catch (const std::exception& failure) {
    return failed(failure);
  }
}

bool wrap_scalar(const abi::Arg& value, abi::Tensor* out) {
  try {
    const bool real = value.kind == abi::ArgKind::Double;
    at::Tensor wrapped = real ? at::scalar_tensor(value.real, at::TensorOptions().dtype(at::kDouble))
                              : at::scalar_tensor(value.integer, at::TensorOptions().dtype(at::kLong));
    wrapped.unsafeGetTensorImpl()->set_wrapped_number(true);
    *out = held(std::move(wrapped));
    return true;
  } catch (const std::exception& failure) {
    return failed(failure);
  }
}

bool find_operator(const char* name, const char* overload, const void** op) {
  // The handles found, each kept for the process at a fixed address.
  static std::mutex found_lock;
  static auto* const found = new std::map<std::pair<std::string, std::string>, c10::OperatorHandle>();
  try {
    const std::lock_guard held_lock(found_lock);
    auto key = std::make_pair(std::string(name), std::string(overload));
    auto entry = found->find(key);
    if (entry == found->end()) {
      entry = found->emplace(std::move(key), c10::Dispatcher::singleton().findSchemaOrThrow(name, overload)).first;
    }
    *op = &entry->second;
    return true;
  } catch (const std::exception& failure) {
    return failed(failure);
  }
}

torch::jit::Stack& thread_stack() {
  thread_local torch::jit::Stack kept;
  return kept;
}

// The stack of this thread's calls, kept with its capacity and emptied after each call.
struct ReusedStack {
  torch::jit::Stack& stack = thread_stack();
  ReusedStack() = default;
  ReusedStack(const ReusedStack&) = delete;
  ReusedStack& operator=(const ReusedStack&) = delete;
  ~ReusedStack() { stack.clear(); }
};

bool call(const void* op, const abi::Arg* args, size_t count, abi::ResultSink sink, void* context) {
  try {
    const at::AutoDispatchBelowADInplaceOrView below_autograd;
    const auto& handle = *static_cast<const c10::OperatorHandle*>(op);
    const ReusedStack reused;
    torch::jit::Stack& stack = reused.stack;
    stack.reserve(handle.schema().arguments().size());
    if (std::any_of(args, args + count, [](const abi::Arg& arg) { return arg.name != nullptr; })) {
      if (auto refused = named_stack(handle.schema(), args, count, stack)) return failed(std::move(*refused));
    } else {
      for (size_t k = 0; k < count; ++k) stack.push_back(value_of(args[k]));
    }
    handle.callBoxed(stack);
    for (c10::IValue& result : stack) {
      if (result.isTensor()) {
        sink(context, held(std::move(result).toTensor()));
      } else if (result.isTensorList()) {
        for (const at::Tensor& each : result.toTensorVector()) sink(context, held(each));
      } else {
        return failed("a libtorch result of kind " + result.tagKind() + " is not a tensor");
      }
    }
    return true;
  } catch (const std::exception& failure) {
    return failed(failure);
  }
}

void release(void* handle) { c10::raw::intrusive_ptr::decref(static_cast<c10::TensorImpl*>(handle)); }

const char* type_name(int8_t type) { return c10::toString(static_cast<at::ScalarType>(type)); }

void set_threads(int32_t count) { at::set_num_threads(count); }

constexpr abi::Table kTable{abi::kVersion, last_error, wrap_memory, wrap_scalar, find_operator,
                            call,          release,    type_name,   set_threads};

}  // namespace

extern "C" __attribute__((visibility("default"))) const abi::Table* velmora_aten_table() { return &kTable; }
