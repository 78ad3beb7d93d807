/*
 * Turns Python arguments into a registered model and wraps the result in the Python classes of the
 * chosen flavour. Arguments are converted at the call with the interpreter lock held; registration
 * then runs as a task on plain C++ values, and Python objects are built only once it has ended.
 * The blocking path waits for that task with the lock released, while the asynchronous path
 * returns a closure that does the building later. A runtime made for one creation is passed along
 * as `owned`: a success hands it to the Runner or the receiver, a failure closes it before the
 * error is raised.
 */
#include "rt-python/creation.h"

#include <fmt/format.h>
#include <nanobind/stl/vector.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/event.h"
#include "rt-common/compiler_options.h"
#include "rt-core/compile_logs.h"
#include "rt-core/queue.h"
#include "rt-core/registration_retry.h"
#include "rt-core/runner.h"
#include "rt-python/blocking.h"
#include "rt-python/compiler_config.h"
#include "rt-python/contexts.h"
#include "rt-python/receiver.h"
#include "rt-python/runner.h"
#include "rt-python/runtime.h"
#include "rt-python/session.h"
#include "rt-python/submitter.h"

namespace rt_python {

namespace {

constexpr uint32_t kQueueSize = 256;
constexpr const char* kRuntimeCloseLate = "Runtime couldn't be closed in time, skipping...";

// The TypeError naming `keyword` of a size keyword whose conversion raised the pending error.
[[noreturn]] void refuse_size(const char* keyword) {
  // Takes the pending error out of the interpreter, so that its text can be reused in the new
  // TypeError.
  const nb::python_error error;
  raise(PyExc_TypeError, fmt::format("argument '{}': {}", keyword, nb::str(error.value()).c_str()));
}

std::optional<uint32_t> size_argument(const char* keyword, nb::handle value) {
  if (value.is_none()) return std::nullopt;
  // The index conversion refuses a float such as 2.0, where a plain integer conversion would
  // truncate.
  const nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  if (!index.is_valid()) refuse_size(keyword);
  const unsigned long long size = PyLong_AsUnsignedLongLong(index.ptr());
  // The value alone does not show a failure: 2**64 - 1 converts to the same bits with no error
  // pending and is refused by the range check below, while -1 leaves an OverflowError and is
  // refused here.
  if (size == static_cast<unsigned long long>(-1) && PyErr_Occurred()) refuse_size(keyword);
  // 4294967295 passes and 4294967296 is refused; without the check the cast would turn the latter
  // into 0.
  if (size > std::numeric_limits<uint32_t>::max()) {
    raise(PyExc_TypeError, fmt::format("argument '{}': int too big to convert", keyword));
  }
  return static_cast<uint32_t>(size);
}

// A path for a str or a path-like object naming one, else the bytes of a sequence of byte values.
// A path goes to the file system as the interpreter encodes it (lone surrogates give back the
// bytes they stand for); one with a NUL inside is the ValueError of `open`, since the file
// opened would be the one named by the text before the NUL.
rt_core::ModelSource model_source(nb::handle model) {
  // A bytes object comes back from this call unchanged, so it is not a str and falls through to be
  // read as the model's content, not as a path.
  PyObject* path = PyOS_FSPath(model.ptr());
  if (path != nullptr && PyUnicode_Check(path)) {
    const nb::object text = nb::steal(path);
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(text.ptr(), &encoded) == 0) throw nb::python_error();
    const nb::bytes bytes = nb::steal<nb::bytes>(encoded);
    // Built with an explicit length from the encoded bytes, which are copied before `bytes` drops
    // them.
    return std::filesystem::path(std::string(bytes.c_str(), bytes.size()));
  }
  Py_XDECREF(path);
  // Not being a path is no error yet: the object may still be a sequence of byte values. An
  // exception raised by its `__fspath__` is dropped here too.
  PyErr_Clear();
  // Copies the buffer in one go instead of converting item by item.
  if (PyBytes_Check(model.ptr())) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(model.ptr()));
    return std::make_shared<const std::vector<uint8_t>>(data, data + PyBytes_GET_SIZE(model.ptr()));
  }
  // A list's byte values are read from a snapshot of it: reading one may run code (an
  // `__index__`) that changes the list, whose items would then be gone under the reader.
  nb::object values = nb::borrow(model);
  if (PyList_CheckExact(model.ptr())) {
    values = nb::steal(PyList_AsTuple(model.ptr()));
    if (!values.is_valid()) throw nb::python_error();
  }
  try {
    return std::make_shared<const std::vector<uint8_t>>(nb::cast<std::vector<uint8_t>>(values));
  } catch (const std::bad_cast&) {
    raise(PyExc_TypeError, fmt::format("model: expected a path or a sequence of byte values, got {}",
                                       nb::type_name(model.type()).c_str()));
  }
}

// A runner, or the two halves of a queue.
using Made = std::variant<rt_core::Runner, std::pair<rt_core::Submitter, rt_core::QueueReceiver>>;
using Registered = base::Result<Made, rt_common::RuntimeCoreError>;

// One registration attempt with a compile log of its own, inside a task (a runner starts its
// own task on the task runtime).
base::async::Task<Registered> attempt_registration(const rt_core::Runtime& core, const CreationArgs& args,
                                                   Created what) {
  rt_core::RunnerConfig config;
  config.settings = args.settings;
  // Copies of a YAML node share one tree, so each attempt gets a clone and cannot change the
  // options that a later attempt reads.
  if (config.settings.compiler_config) config.settings.compiler_config = YAML::Clone(*config.settings.compiler_config);
  config.runtime = core;
  // Without a path the attempt runs with no log set, and the failure report below is given the
  // empty value.
  const std::optional<std::filesystem::path> log = rt_core::compile_log_path();
  if (log) {
    VL_INFO("velmora::runtime", "Saving the compilation log into {}", log->string());
    config.settings.compile_log_path = log->string();
  }
  std::vector<rt_core::ModelSource> sources;
  // Copied, not moved: a retry needs the source again.
  sources.push_back(args.source);
  auto registering = rt_core::register_models(config, std::move(sources));
  base::Result<rt_core::Session, rt_common::RuntimeCoreError> session = co_await std::move(registering);
  if (!session) {
    if (rt_core::is_compilation_error(session.error())) {
      // The report asks the compiler executable for its version: off the task threads.
      auto reporting = base::async::spawn_blocking([log] { rt_core::compile_failure_report(log); });
      co_await std::move(reporting);
    }
    co_return base::unexpected(std::move(session.error()));
  }
  if (what == Created::Runner) co_return Made(rt_core::Runner::make(std::move(*session), 0));
  co_return Made(rt_core::make_queue(std::move(*session), 0));
}

// Reads the compiler options, then registers with the bounded retry.
base::async::Task<Registered> register_model(rt_core::Runtime core, CreationArgs args, Created what) {
  // An error in parsing returns from here, before the first attempt, so it is never retried.
  if (args.compiler_config) {
    args.settings.compiler_config = VL_CO_TRY(rt_common::parse_compiler_config(*args.compiler_config));
  }
  // The closure refers to this coroutine's own parameters, which stay alive because the retry is
  // awaited before the coroutine ends.
  auto retrying =
      rt_core::retry_while_device_missing([&core, &args, what] { return attempt_registration(core, args, what); });
  co_return co_await std::move(retrying);
}

// The warning of a runtime made for a failed creation that closed late, issued by `warn`; an
// exception the warning filters make of it is dropped: the creation's error is what the caller
// gets.
void warn_late_dropping_errors(void (*warn)(nb::handle, const std::string&)) {
  try {
    warn(runtime_warning_class(), kRuntimeCloseLate);
  } catch (nb::python_error&) {
  }
}

// Waits for the close with the interpreter lock released. A false result means that it did not
// finish in time, which is worth a warning but must not replace the error the caller is about to
// raise.
void close_blocking_dropping_errors(const rt_core::Runtime& core) {
  if (!block_on_released(close_runtime(core))) warn_late_dropping_errors(&warn_after_blocking_call);
}

// The created object of one flavour, built with the interpreter lock held.
template <class RunnerClass, class SubmitterClass, class ReceiverClass>
nb::object build(Made made, std::optional<rt_core::Runtime> owned) {
  // Decided by the runner class alone: the legacy session classes therefore get the plain tuple,
  // although one of them is named AsyncSession.
  constexpr bool kAsynchronous = std::is_same_v<RunnerClass, AsyncRunner>;
  if (auto* runner = std::get_if<rt_core::Runner>(&made)) {
    return nb::cast(new RunnerClass(std::move(*runner), std::move(owned)), nb::rv_policy::take_ownership);
  }
  auto& [submitter, receiver] = std::get<std::pair<rt_core::Submitter, rt_core::QueueReceiver>>(made);
  // Both halves share one table: the submitter stores a context under a tag and the receiver takes
  // it out by that tag.
  auto contexts = std::make_shared<Contexts>();
  nb::object submitting = nb::cast(new SubmitterClass(std::move(submitter), contexts), nb::rv_policy::take_ownership);
  // The owned runtime goes to the receiver only; the submitter has no hold on it from here.
  nb::object receiving =
      nb::cast(new ReceiverClass(std::move(receiver), contexts, std::move(owned)), nb::rv_policy::take_ownership);
  return kAsynchronous ? pair_into_atuple(submitting, receiving) : pair_into_tuple(submitting, receiving);
}

nb::object create_with_module_runtime(nb::handle model, std::optional<std::string> device, const CreationSizes& sizes,
                                      nb::handle compiler_config, Created what, bool asynchronous,
                                      BlockingClasses classes = BlockingClasses::Sync) {
  // Checked before the runtime is made, so a wrong type raises with nothing to close.
  check_compiler_config(compiler_config);
  const rt_core::Runtime core = new_runtime_core(std::move(device));
  CreationArgs args;
  try {
    // This can run Python code (`__fspath__`, `__index__`, the YAML dump) and raise while the
    // runtime already exists, hence the handler below.
    args = creation_args(model, sizes, what, compiler_config);
  } catch (nb::python_error&) {
    close_blocking_dropping_errors(core);
    // Rethrows the conversion's error, not one met while closing.
    throw;
  }
  // The runtime is passed twice: once to register with, once as the `owned` one that the created
  // object keeps or a failure closes.
  if (!asynchronous) return create_blocking(core, std::move(args), what, core, classes);
  return contextful_future(create_async(core, std::move(args), what, core));
}

}  // namespace

CreationSizes creation_sizes(nb::handle worker_num, nb::handle batch_size, nb::handle input_queue_size,
                             nb::handle output_queue_size) {
  // Braces evaluate from left to right, so with several bad sizes the error names the first in
  // this order.
  return {size_argument("worker_num", worker_num), size_argument("batch_size", batch_size),
          size_argument("input_queue_size", input_queue_size), size_argument("output_queue_size", output_queue_size)};
}

// Converts the model before the options, so a bad model is reported even when the options could
// not be dumped either. A worker number left out keeps the default of the settings, while the
// batch size is assigned even when empty.
CreationArgs creation_args(nb::handle model, const CreationSizes& sizes, Created what, nb::handle compiler_config) {
  CreationArgs args;
  args.source = model_source(model);
  args.compiler_config = compiler_config_to_yaml(compiler_config);
  if (sizes.worker_num) args.settings.worker_num = *sizes.worker_num;
  args.settings.batch_size = sizes.batch_size;
  // Queue sizes given for a runner are ignored. For a queue, an input size of 8 with no output
  // size gives 8 and 256.
  if (what == Created::Queue) {
    args.settings.input_queue_size = sizes.input_queue_size.value_or(kQueueSize);
    args.settings.output_queue_size = sizes.output_queue_size.value_or(kQueueSize);
  }
  return args;
}

nb::object create_blocking(rt_core::Runtime core, CreationArgs args, Created what, std::optional<rt_core::Runtime> owned,
                           BlockingClasses classes) {
  // Python objects were all converted before this point, so the task can run while other Python
  // threads hold the interpreter lock.
  Registered registered = block_on_released(register_model(std::move(core), std::move(args), what));
  if (!registered) {
    // Closed before raising, because the raise leaves this function. A runtime that belongs to the
    // caller is not in `owned` and stays open.
    if (owned) close_blocking_dropping_errors(*owned);
    raise_runtime_error(registered.error());
  }
  if (classes == BlockingClasses::LegacySession) {
    return build<Session, AsyncSession, CompletionQueue>(std::move(*registered), std::move(owned));
  }
  return build<SyncRunner, SyncSubmitter, SyncReceiver>(std::move(*registered), std::move(owned));
}

nb::object create_blocking_with_own_runtime(nb::handle model, std::optional<std::string> device,
                                            const CreationSizes& sizes, nb::handle compiler_config, Created what,
                                            BlockingClasses classes) {
  return create_with_module_runtime(model, std::move(device), sizes, compiler_config, what, false, classes);
}

// Runs the registration without touching Python objects and returns a closure for the part that
// needs the interpreter lock. The closure moves the result and the runtime out of their holders,
// so it can build the object only once.
base::async::Task<PyOutcome> create_async(rt_core::Runtime core, CreationArgs args, Created what,
                                          std::optional<rt_core::Runtime> owned) {
  auto registering = register_model(std::move(core), std::move(args), what);
  auto registered = std::make_shared<Registered>(co_await std::move(registering));
  bool closed_late = false;
  // After a failure the close is awaited here, in the task, since the closure could only block on
  // it. The outcome is remembered for the warning.
  if (!*registered && owned) {
    auto closing = owned->close();
    closed_late = !co_await std::move(closing);
    owned.reset();
  }
  // Held through shared pointers, which keep the closure copyable even when what they point to can
  // only be moved.
  auto kept = std::make_shared<std::optional<rt_core::Runtime>>(std::move(owned));
  co_return [registered, kept, closed_late]() -> nb::object {
    if (!*registered) {
      // The warning comes first, since the next line throws.
      if (closed_late) warn_late_dropping_errors(&warn_with_caller_frame);
      raise_runtime_error(registered->error());
    }
    return build<AsyncRunner, AsyncSubmitter, AsyncReceiver>(std::move(**registered), std::move(*kept));
  };
}

// Registers both functions with the flavour captured by value, so the same bodies serve the
// blocking and the asynchronous module. The device and the sizes are converted before a runtime
// exists, so an error in them leaves nothing to close. In the asynchronous flavour too, a bad
// argument raises at the call and not when the future is awaited.
void add_create_functions(nb::module_ module, bool asynchronous) {
  add_function(module, "create_runner",
               "(model, *, device=None, worker_num=None, batch_size=None, compiler_config=None)",
               nb::cpp_function(
                   [asynchronous](nb::handle model, nb::handle device, nb::handle worker_num, nb::handle batch_size,
                                  nb::handle compiler_config) {
                     std::optional<std::string> devices = device_argument(device);
                     // A runner has no queues, so their sizes are passed as None and stay unset.
                     return create_with_module_runtime(model, std::move(devices),
                                                       creation_sizes(worker_num, batch_size, nb::none(), nb::none()),
                                                       compiler_config, Created::Runner, asynchronous);
                   },
                   nb::name("create_runner"), nb::arg("model").none(), nb::kw_only(),
                   nb::arg("device").none() = nb::none(), nb::arg("worker_num").none() = nb::none(),
                   nb::arg("batch_size").none() = nb::none(), nb::arg("compiler_config").none() = nb::none()));
  // The signature text is written by hand, so its keywords and defaults must be kept in step with
  // the argument list below.
  add_function(
      module, "create_queue",
      "(model, *, device=None, worker_num=None, batch_size=None, input_queue_size=None, "
      "output_queue_size=None, compiler_config=None)",
      nb::cpp_function(
          [asynchronous](nb::handle model, nb::handle device, nb::handle worker_num, nb::handle batch_size,
                         nb::handle input_queue_size, nb::handle output_queue_size, nb::handle compiler_config) {
            std::optional<std::string> devices = device_argument(device);
            return create_with_module_runtime(
                model, std::move(devices), creation_sizes(worker_num, batch_size, input_queue_size, output_queue_size),
                compiler_config, Created::Queue, asynchronous);
          },
          nb::name("create_queue"), nb::arg("model").none(), nb::kw_only(), nb::arg("device").none() = nb::none(),
          nb::arg("worker_num").none() = nb::none(), nb::arg("batch_size").none() = nb::none(),
          nb::arg("input_queue_size").none() = nb::none(), nb::arg("output_queue_size").none() = nb::none(),
          nb::arg("compiler_config").none() = nb::none()));
}

}  // namespace rt_python
