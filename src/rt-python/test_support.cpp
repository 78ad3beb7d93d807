// The `_test_support` submodule: deterministic ways for the package's own tests to produce the
// outcomes that cross the boundary (warnings, errors, a failing close, a long blocking wait),
// and the switch to the runtime core's host test models in place of compiled models.
#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/panic.h"
#include "base/target_clones.h"
#include "rt-core/model.h"
#include "rt-core/testing/host_models.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/dlpack_test_hooks.h"
#include "rt-python/errors.h"
#include "rt-python/legacy.h"
#include "rt-python/llm_backend_test_hooks.h"
#include "rt-python/llm_decoding_test_hooks.h"
#include "rt-python/llm_test_hooks.h"
#include "rt-python/pipeline_test_hooks.h"
#include "rt-python/runtime.h"
#include "rt-python/submodules.h"
#include "rt-python/tensor_desc.h"
#include "rt-python/tensors.h"
#include "rt-python/torch_gm_rs_test_hooks.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

constexpr const char* kErrorMessage = "Intentionally raised error";
constexpr const char* kWarningMessage = "Intentionally raised warning";
constexpr const char* kPassThroughDoc =
    "Tests the conversion of Python values into tensors and back: converts `values` into tensors and\n"
    "back again, using the model's input descriptions for both directions. `compat` determines the\n"
    "return type of the back conversion: a list of arrays, or the legacy TensorArray.";
constexpr const char* kSleepDoc =
    "Tests the blocking bridge with long-running tasks: blocks on a native future that waits `secs`\n"
    "seconds and returns `returns`, or ends in a fatal error when `returns` is `...`.";

std::chrono::nanoseconds seconds_to_duration(double secs) {
  if (secs < 0) base::panic("cannot convert float seconds to Duration: value is negative");
  if (!std::isfinite(secs) || secs >= 18446744073709551616.0) {
    base::panic("cannot convert float seconds to Duration: value is either too big or NaN");
  }
  // Durations past the range of the clock sleep for as long as it can count.
  const double nanos = std::floor(secs * 1e9);
  if (nanos >= static_cast<double>(std::chrono::nanoseconds::max().count())) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(nanos));
}

base::async::Task<void> sleep_then_fail(double secs, bool fail) {
  co_await base::async::sleep_for(seconds_to_duration(secs));
  if (fail) base::panic("Intentionally raised panic");
}

// A loop built for AVX2 and for other processors whose element function stops at element
// `at`, caught right around the loop: the stop reaches that frame from either copy. The sum of
// the elements, or the stop's message.
std::string stop_in_vector_loop(int64_t count, int64_t at) {
  const std::vector<int64_t> values(static_cast<size_t>(std::max<int64_t>(count, 0)), 1);
  const auto element = [at](int64_t index, int64_t value) {
    if (index == at) base::panic("Intentionally raised panic");
    return value;
  };
  try {
    return std::to_string(base::avx2_or_baseline([&]() VL_CLONED_BODY {
      int64_t sum = 0;
      for (size_t i = 0; i < values.size(); ++i) sum += element(static_cast<int64_t>(i), values[i]);
      return sum;
    }));
  } catch (const base::Panic& stop) {
    return stop.message();
  }
}

nb::object sleep_then_return(nb::handle secs, nb::object returns) {
  const double seconds = float_argument("secs", secs);
  block_on_released(sleep_then_fail(seconds, returns.is(nb::ellipsis())));
  return returns;
}

void set_close_should_fail(RuntimeRecord& record) {
  BorrowFlag::Shared borrow(record.borrow);
  record.close_should_fail->store(true);
}

void next_close_should_fail(nb::handle arg) {
  if (AsyncRuntime* runtime = nullptr; nb::try_cast<AsyncRuntime*>(arg, runtime) && runtime != nullptr) {
    set_close_should_fail(runtime->record);
  } else if (SyncRuntime* blocking = nullptr; nb::try_cast<SyncRuntime*>(arg, blocking) && blocking != nullptr) {
    set_close_should_fail(blocking->record);
  } else {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw nb::python_error();
  }
}

// A warning or an error issued by a native task whose awaitable the caller gets at once.
base::async::Task<PyOutcome> issue_async(bool warning) {
  co_return [warning]() -> nb::object {
    if (!warning) raise(runtime_error_class(), kErrorMessage);
    warn_with_caller_frame(runtime_warning_class(), kWarningMessage);
    return nb::none();
  };
}

// Values converted into tensors by a model's input descriptions and back, as a run would hand
// back inputs that it returned unchanged.
nb::object pass_through_inputs(nb::handle model, nb::handle values, bool compat) {
  const SharedModelIo io = model_value(model);
  if (io == nullptr) {
    raise(PyExc_TypeError,
          fmt::format("argument 'model': expected Model, got {}", nb::type_name(model.type()).c_str()));
  }
  const TensorDescs descs = describe_all(io->input_descs());
  InputProducers producers = from_pytensors(values, descs);
  std::vector<rt_common::RtBuffer> buffers = produce_all(producers);
  nb::list arrays = arrays_from_buffers(std::move(buffers), descs);
  if (compat) return legacy_tensor_array(arrays, descs);
  return arrays;
}

// One tensor of a model made for tests: (name, shape, dtype, strides, axes, size), the last
// three optional.
using TensorSpec =
    std::tuple<std::optional<std::string>, std::vector<uint64_t>, nb::handle, std::optional<std::vector<int64_t>>,
               std::optional<std::vector<uint8_t>>, std::optional<uint64_t>>;

rt_common::TensorDesc tensor_of(const TensorSpec& spec) {
  const auto& [name, shape, dtype, strides, axes, size] = spec;
  const std::optional<DataType> type = data_type_value(dtype);
  if (!type) raise(PyExc_TypeError, "dtype: expected a DataType");
  const npu_ir_common::ElementKind kind = data_type_info(*type).element_kind;
  const npu_ir_common::ElementType element = npu_ir_common::kind_info(kind).quantized
                                                 ? npu_ir_common::ElementType(kind, npu_ir_common::QuantizationInfo{})
                                                 : npu_ir_common::ElementType(kind);
  return rt_common::TensorDesc{
      name, shape, element, axes.value_or(std::vector<uint8_t>{}), strides.value_or(std::vector<int64_t>{}), size};
}

nb::object make_model(const std::vector<TensorSpec>& inputs, const std::vector<TensorSpec>& outputs) {
  std::vector<rt_common::TensorDesc> input_descs;
  std::vector<rt_common::TensorDesc> output_descs;
  for (const TensorSpec& spec : inputs) input_descs.push_back(tensor_of(spec));
  for (const TensorSpec& spec : outputs) output_descs.push_back(tensor_of(spec));
  return new_model(std::make_shared<const rt_common::ModelIoMetadata>(
      rt_common::ModelIoMetadata::from_tensors(input_descs, output_descs)));
}

// The core error named (SessionTerminated, RuntimeTerminated, or DeviceBusy of `cause` as a
// runtime error) raised as VelmoraRuntimeError; a ValueError for another name.
[[noreturn]] void raise_core_error(const std::string& name, std::string cause) {
  namespace core = rt_common::core_error;
  if (name == "SessionTerminated") raise_runtime_error(rt_common::RuntimeCoreError{core::SessionTerminated{}});
  if (name == "RuntimeTerminated") raise_runtime_error(rt_common::RuntimeCoreError{core::RuntimeTerminated{}});
  if (name == "DeviceBusy") {
    raise_runtime_error(
        rt_common::RuntimeCoreError{core::Runtime{rt_common::runtime_error::DeviceBusy{std::move(cause)}}});
  }
  raise(PyExc_ValueError, fmt::format("no core error named {}", name));
}

}  // namespace

void fill_test_support(nb::module_ module) {
  add_attribute(module, "ERROR_MSG", nb::str(kErrorMessage));
  add_attribute(module, "WARNING_MSG", nb::str(kWarningMessage));
  add_native_function(module, "warn", "()", nullptr,
                      [] { warn_with_caller_frame(runtime_warning_class(), kWarningMessage); });
  add_native_function(module, "warn_async", "()", nullptr, [] { return future_into_awaitable(issue_async(true)); });
  add_native_function(module, "error", "()", nullptr, [] { raise(runtime_error_class(), kErrorMessage); });
  add_native_function(module, "error_async", "()", nullptr, [] { return future_into_awaitable(issue_async(false)); });
  add_native_function(module, "next_close_should_fail", "(arg)", nullptr, &next_close_should_fail,
                      nb::arg("arg").none());
  add_native_function(module, "pass_through_inputs", "(model, values, compat)", kPassThroughDoc, &pass_through_inputs,
                      nb::arg("model"), nb::arg("values").none(), nb::arg("compat"));
  add_native_function(module, "sleep_then_return", "(secs, returns)", kSleepDoc, &sleep_then_return,
                      nb::arg("secs").none(), nb::arg("returns").none());
  // Kept out of `__all__`: a `Model` of the given input and output tensors, for the
  // conversions without a runtime.
  nb::setattr(module, "_model", nb::cpp_function(&make_model, nb::arg("inputs"), nb::arg("outputs")));
  // Kept out of `__all__`: torch's version as (major, minor), and whether an object is a
  // torch tensor, as the exchange with torch reads them.
  nb::setattr(module, "_torch_version", nb::cpp_function([] {
                const well_known::torch::TorchVersion version = well_known::torch::version();
                return nb::make_tuple(version.major, version.minor);
              }));
  nb::setattr(module, "_is_torch_tensor",
              nb::cpp_function([](nb::handle object) { return well_known::torch::is_tensor(object); }));
  // Kept out of `__all__`: the legacy classes and decorator, which nothing exports.
  nb::setattr(module, "_legacy_objects", nb::cpp_function([] {
                const LegacyObjects& legacy = legacy_objects();
                return nb::make_tuple(legacy.tensor, legacy.tensor_array, legacy.wrap_deprecated_positional_args);
              }));
  // Kept out of `__all__`: the legacy API's rewriting of an exception, and the runtime core's
  // errors that it picks classes for, raised as a call raises them.
  nb::setattr(module, "_map_legacy_exception", nb::cpp_function(&map_legacy_exception, nb::arg("error")));
  nb::setattr(module, "_raise_core_error", nb::cpp_function(&raise_core_error, nb::arg("name"), nb::arg("cause")));
  // Kept out of `__all__`: a stop raised inside a loop built for several processors.
  nb::setattr(module, "_stop_in_vector_loop", nb::cpp_function(&stop_in_vector_loop, nb::arg("count"), nb::arg("at")));
  add_llm_test_hooks(module);
  add_llm_backend_test_hooks(module);
  add_llm_decoding_test_hooks(module);
  add_torch_gm_rs_test_hooks(module);
  add_pipeline_test_hooks(module);
  add_dlpack_test_hooks(module);
  // Kept out of `__all__`: later runtimes load the host test models (chosen by the registered
  // bytes: b"add_one", b"fail", ...) in place of compiled models.
  nb::setattr(module, "_use_host_models", nb::cpp_function([] {
                rt_core::set_default_model_loader(std::make_shared<rt_core::testing::HostModelLoader>());
              }));
}

}  // namespace rt_python
