/*
 * Builds the blocking and the asynchronous `Runtime` Python classes on one shared record, which
 * holds the runtime core, a borrow flag and a one-shot flag that makes a close fail. Construction
 * turns the device text into a configuration and then blocks while the core is made from it. The
 * creating methods check the sizes, then the compiler options, then take a shared borrow and
 * convert the model, so the first bad argument in that order decides the exception. Closing
 * consumes the one-shot flag first and asks the core to close only when it was not set.
 */
#include "rt-python/runtime.h"

#include <nanobind/stl/vector.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/debug.h"
#include "device-id/device_config.h"
#include "rt-core/runner.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/compiler_config.h"
#include "rt-python/creation.h"
#include "rt-python/py_support.h"
#include "rt-python/runner.h"
#include "telemetry/runtime_setup.h"

namespace rt_python {

namespace {

// Warned when a context manager is left and the core did not confirm its close; the `close`
// methods report the same outcome through their bool instead.
constexpr const char* kRuntimeCloseLate = "Runtime couldn't be closed in time, skipping...";
constexpr const char* kCloseFailedOnPurpose =
    "Intentionally raised warning: Runtime couldn't be closed in time, skipping...";

// The runtime core's device of a named item: the whole chip, one core or a range of cores. An
// item chosen by chip kind names no chip, which the runtime core cannot hold.
std::optional<rt_common::DeviceId> core_device(const device_id::DeviceSpec& spec) {
  const auto* named = std::get_if<device_id::device_spec::Named>(&spec);
  if (named == nullptr) return std::nullopt;
  if (std::holds_alternative<device_id::pe_selection::All>(named->pes)) {
    return rt_common::DeviceId{named->chip_id, rt_common::core_selection::MultiCore{}};
  }
  // `std::get` throws when `pes` holds neither alternative handled here, so a new kind of
  // selection needs a branch of its own above this line.
  const auto& range = std::get<device_id::pe_selection::Range>(named->pes);
  // A range with equal ends is a single core: 2 to 2 gives Single{2}, while 0 to 1 gives Fusion{0,
  // 1}.
  if (range.first == range.last) {
    return rt_common::DeviceId{named->chip_id, rt_common::core_selection::Single{range.first}};
  }
  return rt_common::DeviceId{named->chip_id, rt_common::core_selection::Fusion{range.first, range.last}};
}

base::async::Task<base::Result<rt_core::Runtime, rt_common::RuntimeCoreError>> create_core(
    rt_common::RuntimeConfig config) {
  // The configuration is a by-value parameter, so the coroutine frame owns it and it can be moved
  // from here. The core is made inside the task that `block_on` runs, not in a plain call before
  // it.
  co_return rt_core::Runtime::create(std::move(config));
}

template <class Flavour>
void construct(Flavour* self, nb::handle device) {
  // nanobind has already allocated the storage, and placement new fills it. The core is made
  // first, as the constructor's argument, so when the device text is refused or the core fails no
  // C++ object has been constructed.
  new (self) Flavour(new_runtime_core(device_argument(device)));
}

nb::object create_runner(SyncRuntime& self, nb::handle model, nb::handle worker_num, nb::handle batch_size,
                         nb::handle compiler_config) {
  // A runner has no queues, so None stands in for both queue sizes in the shared check.
  const CreationSizes sizes = creation_sizes(worker_num, batch_size, nb::none(), nb::none());
  check_compiler_config(compiler_config);
  BorrowFlag::Shared borrow(self.record.borrow);
  // The model is converted while the arguments are evaluated, so a bad model raises before any
  // blocking starts. The borrow above lasts through both steps.
  return create_blocking(self.record.core, creation_args(model, sizes, Created::Runner, compiler_config),
                         Created::Runner);
}

nb::object create_queue(SyncRuntime& self, nb::handle model, nb::handle worker_num, nb::handle batch_size,
                        nb::handle input_queue_size, nb::handle output_queue_size, nb::handle compiler_config) {
  const CreationSizes sizes = creation_sizes(worker_num, batch_size, input_queue_size, output_queue_size);
  check_compiler_config(compiler_config);
  BorrowFlag::Shared borrow(self.record.borrow);
  return create_blocking(self.record.core, creation_args(model, sizes, Created::Queue, compiler_config),
                         Created::Queue);
}

// The model is converted at the call (a bad one raises there); the registration waits for
// the first await or entry of the awaitable.
nb::object async_create_runner(AsyncRuntime& self, nb::handle model, nb::handle worker_num, nb::handle batch_size,
                               nb::handle compiler_config) {
  const CreationSizes sizes = creation_sizes(worker_num, batch_size, nb::none(), nb::none());
  check_compiler_config(compiler_config);
  // This borrow covers the conversion and the making of the awaitable, and ends when the method
  // returns; it is not held while the caller awaits.
  BorrowFlag::Shared borrow(self.record.borrow);
  return contextful_future(
      create_async(self.record.core, creation_args(model, sizes, Created::Runner, compiler_config), Created::Runner));
}

nb::object async_create_queue(AsyncRuntime& self, nb::handle model, nb::handle worker_num, nb::handle batch_size,
                              nb::handle input_queue_size, nb::handle output_queue_size, nb::handle compiler_config) {
  const CreationSizes sizes = creation_sizes(worker_num, batch_size, input_queue_size, output_queue_size);
  check_compiler_config(compiler_config);
  BorrowFlag::Shared borrow(self.record.borrow);
  return contextful_future(
      create_async(self.record.core, creation_args(model, sizes, Created::Queue, compiler_config), Created::Queue));
}

// Runs the close of the runtime core; whether the driver confirmed within the bound.
bool close_in_time(SyncRuntime& self) {
  // Takes the same shared kind of borrow as the creating methods, so closing does not demand the
  // record for itself alone.
  BorrowFlag::Shared borrow(self.record.borrow);
  return block_on_released(close_runtime(self.record.core));
}

// `close` ends the process's trace too, also when the wait is interrupted.
bool close_sync_runtime(SyncRuntime& self) {
  // `exchange` reads and clears the flag in one atomic step, so of two closes racing for it just
  // one fails on purpose. That close returns before the core or the trace is touched, and the next
  // one does the real work.
  if (self.record.close_should_fail->exchange(false)) return false;
  bool in_time = false;
  try {
    in_time = close_in_time(self);
  } catch (nb::python_error&) {
    telemetry::stop_process_profiler();
    throw;
  }
  telemetry::stop_process_profiler();
  return in_time;
}

// The exception details are ignored and the method returns None, which Python takes as false, so
// an exception raised in the `with` body carries on. Unlike `close`, leaving the block does not
// end the process's trace.
void exit_sync_runtime(SyncRuntime& self, nb::handle, nb::handle, nb::handle) {
  if (self.record.close_should_fail->exchange(false)) {
    warn_after_blocking_call(runtime_warning_class(), kCloseFailedOnPurpose);
  } else if (!close_in_time(self)) {
    warn_after_blocking_call(runtime_warning_class(), kRuntimeCloseLate);
  }
}

// `close` resolves to whether the runtime closed in time; leaving `async with` resolves to
// None and warns when it did not.
base::async::Task<PyOutcome> closed_runtime(rt_core::Runtime core, std::shared_ptr<std::atomic<bool>> should_fail,
                                            bool exiting) {
  // Both the core and the flag's shared pointer are by-value parameters held in the coroutine
  // frame, so the task does not refer back to the Python object that started it. The flag is
  // consumed by the coroutine body, so no real close happens on a deliberate failure.
  const bool failed_on_purpose = should_fail->exchange(false);
  bool in_time = false;
  if (!failed_on_purpose) {
    in_time = co_await core.close();
    // Only an explicit `close` ends the trace; leaving `async with` lets it run on for the rest of
    // the process.
    if (!exiting) telemetry::stop_process_profiler();
  }
  // The bool, the None and the warnings are Python work, so they are left to this returned
  // function instead of being done in the coroutine body. It captures three bools by value and
  // needs nothing from the frame. For a deliberate failure `in_time` is still false, so `close`
  // resolves to False.
  co_return [failed_on_purpose, in_time, exiting]() -> nb::object {
    if (!exiting) return nb::bool_(in_time);
    if (failed_on_purpose) {
      warn_with_caller_frame(runtime_warning_class(), kCloseFailedOnPurpose);
    } else if (!in_time) {
      warn_with_caller_frame(runtime_warning_class(), kRuntimeCloseLate);
    }
    return nb::none();
  };
}

nb::object async_close(AsyncRuntime& self, bool exiting) {
  BorrowFlag::Shared borrow(self.record.borrow);
  return future_into_awaitable(closed_runtime(self.record.core, self.record.close_should_fail, exiting));
}

// The constructor and the creating methods of one flavour. `model` takes any object: the
// creating call converts it once the keywords have been checked.
template <class Flavour, class CreateRunner, class CreateQueue>
void bind_creating_methods(nb::class_<Flavour>& cls, CreateRunner create_runner, CreateQueue create_queue) {
  // The arguments are bound as plain handles marked `.none()`, so None and values of a wrong type
  // get past nanobind and reach the checks in the C++ functions, which raise their own errors.
  cls.def("__init__", &construct<Flavour>, nb::arg("device").none() = nb::none());
  cls.def("create_runner", create_runner, nb::arg("model").none(), nb::kw_only(),
          nb::arg("worker_num").none() = nb::none(), nb::arg("batch_size").none() = nb::none(),
          nb::arg("compiler_config").none() = nb::none());
  cls.def("create_queue", create_queue, nb::arg("model").none(), nb::kw_only(),
          nb::arg("worker_num").none() = nb::none(), nb::arg("batch_size").none() = nb::none(),
          nb::arg("input_queue_size").none() = nb::none(), nb::arg("output_queue_size").none() = nb::none(),
          nb::arg("compiler_config").none() = nb::none());
}

// The traits, text signatures and registration that the two flavours share.
void register_runtime_class(nb::module_ module, nb::handle cls, bool asynchronous) {
  set_class_traits(cls, "(device=None)");
  set_method_signature(cls, "__init__", "($self, /, device=None)");
  // These texts are written separately from the `nb::arg` lists in bind_creating_methods; a
  // changed keyword or default has to be changed in both places.
  set_method_signature(cls, "create_runner",
                       "($self, model, *, worker_num=None, batch_size=None, compiler_config=None)");
  set_method_signature(cls, "create_queue",
                       "($self, model, *, worker_num=None, batch_size=None, input_queue_size=None, "
                       "output_queue_size=None, compiler_config=None)");
  if (asynchronous) {
    set_async_closing_signatures(cls);
  } else {
    set_closing_signatures(cls);
  }
  // Both classes are called `Runtime`, so the module name is what tells them apart.
  nb::setattr(cls, "__module__", nb::str(asynchronous ? "velmora.runtime" : "velmora.runtime.sync"));
  add_attribute(module, "Runtime", cls);
}

}  // namespace

base::async::Task<bool> close_runtime(rt_core::Runtime core) { co_return co_await core.close(); }

std::optional<std::string> device_argument(nb::handle device) {
  // An absent value stands for None alone; new_runtime_core then leaves the configuration's device
  // list at its default.
  if (device.is_none()) return std::nullopt;
  return text_argument("device", device);
}

rt_core::Runtime new_runtime_core(std::optional<std::string> device) {
  // Once per process: the text log, and the trace when VELMORA_PROFILER_OUTPUT_PATH asks.
  telemetry::set_up_logging();
  telemetry::start_process_profiler_from_environment();
  rt_common::RuntimeConfig config;
  if (device) {
    auto with_devices = with_device_text(std::move(config), *device);
    // raise_runtime_error does not return, so the dereference below is reached only with a value.
    // The configuration was moved into the call and has to be taken back from the result.
    if (!with_devices) raise_runtime_error(with_devices.error());
    config = std::move(*with_devices);
  }
  // The driver task starts on the shared task runtime; the caller keeps the interpreter lock
  // while the runtime core checks the compiler.
  refuse_wait_here();
  auto created = base::async::block_on(base::async::shared_runtime(), create_core(std::move(config)));
  if (!created) raise_runtime_error(created.error());
  return std::move(*created);
}

base::Result<rt_common::RuntimeConfig, rt_common::RuntimeCoreError> with_device_text(rt_common::RuntimeConfig config,
                                                                                     std::string_view text) {
  // The error quotes the whole text, not the failing item, and copies it into a string because
  // `text` is only a view.
  const auto refused = [&] {
    return base::unexpected(
        rt_common::RuntimeCoreError(rt_common::core_error::DeviceConfigParsingError{std::string(text)}));
  };
  const auto specs = device_id::parse_device_config(text);
  if (!specs) return refused();
  std::vector<rt_common::DeviceId> devices;
  // One unusable item refuses everything: for "npu0pe0-1,tolvek(2)*4" the first item becomes a
  // device, the second gives none, and the error is returned before the configuration is changed.
  for (const device_id::DeviceSpec& spec : *specs) {
    std::optional<rt_common::DeviceId> device = core_device(spec);
    if (!device) return refused();
    devices.push_back(*device);
  }
  config.devices = std::move(devices);
  return config;
}

void raise_runtime_error(const rt_common::RuntimeCoreError& error) {
  raise(runtime_error_class(), fmt::format("{}", error));
}

void bind_sync_runtime(nb::module_ module) {
  nb::class_<SyncRuntime> cls(module, "Runtime", nb::is_final());
  bind_creating_methods(cls, &create_runner, &create_queue);
  cls.def("close", &close_sync_runtime);
  // Returns a new reference to the same object, so `with Runtime() as r` binds the runtime itself.
  cls.def("__enter__", [](nb::handle self) { return nb::borrow(self); });
  // Python passes three Nones when the block ends without an exception, so each argument must
  // accept None.
  cls.def("__exit__", &exit_sync_runtime, nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("traceback").none());

  // Comes after the last `def`, since it sets signatures on methods that it finds by name.
  register_runtime_class(module, cls, false);
}

void bind_async_runtime(nb::module_ module) {
  nb::class_<AsyncRuntime> cls(module, "Runtime", nb::is_final());
  bind_creating_methods(cls, &async_create_runner, &async_create_queue);
  cls.def("close", [](AsyncRuntime& self) { return async_close(self, false); });
  // `async with` awaits whatever `__aenter__` returns, so the object is wrapped in an awaitable
  // although there is nothing to wait for.
  cls.def("__aenter__", [](nb::handle self) { return ready_awaitable(nb::borrow(self)); });
  cls.def(
      "__aexit__", [](AsyncRuntime& self, nb::handle, nb::handle, nb::handle) { return async_close(self, true); },
      nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());

  register_runtime_class(module, cls, true);
}

}  // namespace rt_python
