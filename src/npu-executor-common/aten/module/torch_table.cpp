// The ATen module: libtorch behind the plain table of torch_abi.h. Every libtorch failure is
// caught here and kept as this thread's text; nothing thrown leaves the module.
//
// Nothing here is differentiated: operators are called below autograd, whose kernels would
// only pass the call on (no tensor of the module requires a gradient).
#include <ATen/EmptyTensor.h>
#include <ATen/Parallel.h>
#include <ATen/core/LegacyTypeDispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/ivalue.h>
#include <ATen/ops/scalar_tensor.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "npu-executor-common/aten/module/worker_controls.h"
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
    case abi::ArgKind::DoubleList: return std::vector<double>(arg.reals, arg.reals + arg.count);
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

// Where each of the schema's arguments comes from in a call whose arguments are (partly)
// named: a given argument, the schema's default or absent. The names alone decide it, so one
// operator's calls with the same names share it.
constexpr int32_t kFromDefault = -1;
constexpr int32_t kAbsent = -2;

struct GivenName {
  bool named = false;
  std::string name;
};

struct CallPlan {
  // Each given argument's name, or none: the calls the plan serves.
  std::vector<GivenName> names;
  // Per schema argument, the index of the given argument, kFromDefault or kAbsent.
  std::vector<int32_t> sources;
  // Why such a call is refused: a name the schema does not have, a schema argument left
  // without a value or a tensor left over.
  std::optional<std::string> refusal;
  const CallPlan* next = nullptr;
};

// The plan of the given arguments on the schema. A name the schema lacks is refused before
// anything else.
std::unique_ptr<CallPlan> plan_of(const c10::FunctionSchema& schema, const abi::Arg* args, size_t count) {
  auto plan = std::make_unique<CallPlan>();
  const abi::Arg* const end = args + count;
  for (const abi::Arg* arg = args; arg != end; ++arg) {
    plan->names.push_back(arg->name != nullptr ? GivenName{true, arg->name} : GivenName{});
  }
  const auto named =
      static_cast<size_t>(std::count_if(args, end, [](const abi::Arg& arg) { return arg.name != nullptr; }));
  size_t named_taken = 0;
  const abi::Arg* next_unnamed = std::find_if(args, end, [](const abi::Arg& arg) { return arg.name == nullptr; });
  for (const c10::Argument& argument : schema.arguments()) {
    const abi::Arg* given = std::find_if(
        args, end, [&](const abi::Arg& arg) { return arg.name != nullptr && same_name(argument.name(), arg.name); });
    if (given != end) {
      plan->sources.push_back(static_cast<int32_t>(given - args));
      ++named_taken;
    } else if (!argument.kwarg_only() && is_tensor_argument(argument) && next_unnamed != end) {
      plan->sources.push_back(static_cast<int32_t>(next_unnamed - args));
      next_unnamed = std::find_if(next_unnamed + 1, end, [](const abi::Arg& arg) { return arg.name == nullptr; });
    } else if (argument.default_value()) {
      plan->sources.push_back(kFromDefault);
    } else if (argument.type()->kind() == c10::TypeKind::OptionalType) {
      plan->sources.push_back(kAbsent);
    } else {
      plan->refusal = unknown_name(schema, args, end);
      if (!plan->refusal) {
        plan->refusal =
            "no value for the argument " + argument.name() + " of " + schema.name() + "." + schema.overload_name();
      }
      return plan;
    }
  }
  // Every name given was taken unless one is unknown (or given twice, the first one counting).
  if (named_taken != named) plan->refusal = unknown_name(schema, args, end);
  if (!plan->refusal && next_unnamed != end) {
    plan->refusal = "the operator " + schema.name() + "." + schema.overload_name() + " takes fewer tensors than given";
  }
  return plan;
}

bool serves(const CallPlan& plan, const abi::Arg* args, size_t count) {
  if (plan.names.size() != count) return false;
  for (size_t k = 0; k < count; ++k) {
    const GivenName& kept = plan.names[k];
    if (kept.named != (args[k].name != nullptr) || (kept.named && std::strcmp(kept.name.c_str(), args[k].name) != 0)) {
      return false;
    }
  }
  return true;
}

// An operator found by name, with the plans of its calls so far: each plan is made once, under
// the lock, and read without it ever after (plans are never changed or freed).
struct FoundOperator {
  explicit FoundOperator(c10::OperatorHandle found) : handle(std::move(found)) {}
  c10::OperatorHandle handle;
  mutable std::atomic<const CallPlan*> plans{nullptr};
};

std::mutex& found_lock() {
  static std::mutex lock;
  return lock;
}

const CallPlan& plan_for(const FoundOperator& op, const abi::Arg* args, size_t count) {
  for (const CallPlan* plan = op.plans.load(std::memory_order_acquire); plan != nullptr; plan = plan->next) {
    if (serves(*plan, args, count)) return *plan;
  }
  const std::lock_guard held_lock(found_lock());
  const CallPlan* first = op.plans.load(std::memory_order_acquire);
  for (const CallPlan* plan = first; plan != nullptr; plan = plan->next) {
    if (serves(*plan, args, count)) return *plan;
  }
  std::unique_ptr<CallPlan> made = plan_of(op.handle.schema(), args, count);
  made->next = first;
  const CallPlan* kept = made.release();
  op.plans.store(kept, std::memory_order_release);
  return *kept;
}

// The stack of a call whose arguments are (partly) named, in the schema's order.
std::optional<std::string> named_stack(const FoundOperator& op, const abi::Arg* args, size_t count,
                                       torch::jit::Stack& stack) {
  const CallPlan& plan = plan_for(op, args, count);
  if (plan.refusal) return plan.refusal;
  const std::vector<c10::Argument>& arguments = op.handle.schema().arguments();
  for (size_t position = 0; position < plan.sources.size(); ++position) {
    const int32_t source = plan.sources[position];
    if (source >= 0) {
      stack.push_back(value_of(args[source]));
    } else if (source == kFromDefault) {
      stack.push_back(*arguments[position].default_value());
    } else {
      stack.emplace_back();
    }
  }
  return std::nullopt;
}

const char* last_error() { return last_error_text.c_str(); }

bool wrap_memory(void* data, int8_t type, uint32_t rank, const int64_t* sizes, const int64_t* strides,
                 abi::Tensor* out) {
  try {
    // The tensor libtorch's from_blob makes (a CPU tensor whose storage holds the bytes its
    // layout reaches, nothing to release), made directly: from_blob's general path costs as
    // much again as the tensor itself.
    const auto scalar_type = static_cast<at::ScalarType>(type);
    const at::IntArrayRef shape(sizes, rank);
    at::detail::check_size_nonnegative(shape);
    const size_t item_size = c10::elementSize(scalar_type);
    const size_t bytes = strides == nullptr
                             ? at::detail::computeStorageNbytesContiguous(shape, item_size)
                             : at::detail::computeStorageNbytes(shape, at::IntArrayRef(strides, rank), item_size);
    at::Tensor tensor = at::detail::make_tensor<c10::TensorImpl>(
        c10::Storage(c10::Storage::use_byte_size_t(), bytes, c10::DataPtr(data, c10::Device(c10::kCPU))),
        c10::DispatchKey::CPU, caffe2::TypeMeta::fromScalarType(scalar_type));
    // libtorch makes row-major strides itself in less time than it takes given ones.
    if (strides == nullptr) {
      tensor.unsafeGetTensorImpl()->set_sizes_contiguous(shape);
    } else {
      tensor.unsafeGetTensorImpl()->set_sizes_and_strides(shape, at::IntArrayRef(strides, rank));
    }
    *out = held(std::move(tensor));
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
  // The operators found, each kept for the process at a fixed address.
  static auto* const found = new std::map<std::pair<std::string, std::string>, FoundOperator>();
  try {
    const std::lock_guard held_lock(found_lock());
    auto key = std::make_pair(std::string(name), std::string(overload));
    auto entry = found->find(key);
    if (entry == found->end()) {
      entry = found->try_emplace(std::move(key), c10::Dispatcher::singleton().findSchemaOrThrow(name, overload)).first;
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
    const auto& found = *static_cast<const FoundOperator*>(op);
    const c10::OperatorHandle& handle = found.handle;
    const ReusedStack reused;
    torch::jit::Stack& stack = reused.stack;
    stack.reserve(handle.schema().arguments().size());
    if (std::any_of(args, args + count, [](const abi::Arg& arg) { return arg.name != nullptr; })) {
      if (auto refused = named_stack(found, args, count, stack)) return failed(std::move(*refused));
    } else {
      for (size_t k = 0; k < count; ++k) stack.push_back(value_of(args[k]));
    }
    {
      // libtorch's workers compute their parts under this thread's floating-point controls.
      const velmora_aten::WorkerControls workers;
      handle.callBoxed(stack);
    }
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
