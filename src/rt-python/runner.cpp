#include "rt-python/runner.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/model_members.h"
#include "rt-python/runtime.h"
#include "telemetry/runtime_setup.h"

namespace rt_python {

namespace {

constexpr const char* kRunnerCloseLate = "Runner couldn't be closed in time, skipping...";
constexpr const char* kAsyncRunDoc = "Processes input tensors and asynchronously returns output tensors.";

using CoreOutcome = base::Result<rt_core::Outputs, rt_common::RuntimeCoreError>;

// The inputs of a blocking call that is computed without letting the interpreter lock go, in
// bytes: for a call this small, handing the lock to another caller and taking it back costs
// more than the call, and callers sharing a runner would slow each other down.
constexpr uint64_t kHeldLockInputBytes = uint64_t{64} << 10;

// One call as the binding takes it, the same for both methods and both flavours: its inputs'
// producers in the model's input order or by name, the runtime core's request without its
// input buffers (the names of the inputs and of the outputs asked for), and the descriptions of
// the outputs named (all of them without: the runner's). The producers outlive the call: their
// array views are let go where the caller holds the interpreter lock again.
struct CallRequest {
  InputProducers inputs;
  rt_core::RunRequest core;
  std::optional<TensorDescs> output_descs;
};

// The runtime core's request over the inputs' buffers: `Buffers` lends or produces them.
template <std::vector<rt_common::RtBuffer> (*Buffers)(InputProducers&)>
rt_core::RunRequest core_request(CallRequest& call) {
  call.core.inputs = Buffers(call.inputs);
  return std::move(call.core);
}

// The host bytes of all inputs together, saturated.
uint64_t total_input_bytes(const TensorDescs& descs) {
  uint64_t total = 0;
  for (const TensorDesc& desc : descs) total = desc.size > UINT64_MAX - total ? UINT64_MAX : total + desc.size;
  return total;
}

const TensorDesc& desc_named(const DescsByName& descs, const std::string& name) {
  if (const TensorDesc* desc = descs.find(name)) return *desc;
  raise(PyExc_ValueError, fmt::format("tensor name not found: {} is not part of this model", name));
}

// The session's close, then the owned runtime's when the session stopped in time; the
// process's trace ends with the first close.
base::async::Task<bool> close_core(rt_core::Runner runner, std::optional<rt_core::Runtime> owned) {
  auto closing = runner.close();
  bool in_time = co_await std::move(closing);
  if (in_time && owned) {
    auto stopping = owned->close();
    in_time = co_await std::move(stopping);
  }
  telemetry::stop_process_profiler();
  co_return in_time;
}

// Every output, in the model's order.
CallRequest positional_request(InputProducers inputs) {
  return CallRequest{std::move(inputs), rt_core::RunRequest({}), std::nullopt};
}

// The inputs by name and the outputs named, each name looked up at once.
CallRequest named_request(const RunnerRecord& record, NamedProducers named, nb::list output_names) {
  CallRequest call{{}, rt_core::RunRequest({}, std::vector<std::string>{}, std::vector<std::string>{}), TensorDescs{}};
  std::vector<std::string>& input_names = *call.core.input_names;
  std::vector<std::string>& names = *call.core.output_names;
  call.inputs.reserve(named.size());
  input_names.reserve(named.size());
  for (auto& [name, producer] : named) {
    input_names.push_back(std::move(name));
    call.inputs.push_back(std::move(producer));
  }
  const DescsByName outputs(record.output_descs);
  for (nb::handle item : output_names) {
    names.push_back(tensor_name(item));
    call.output_descs->push_back(desc_named(outputs, names.back()));
  }
  return call;
}

// The inputs lent (the caller's Python code goes on only once the call has ended; copied where
// their layout is not the model's) and the call started on the calling thread: a host model
// with a free worker is computed right here, without a task; any other call is the task that
// the runner hands back (holding what it needs of the runner, since an interrupted blocking
// call leaves it running), awaited as a blocking call. The interpreter lock is released once
// for the whole call; a call whose inputs take at most `kHeldLockInputBytes` starts with the lock
// held, and lets it go only when it has to wait.
CoreOutcome run_released(const rt_core::Runner& runner, CallRequest& request, uint64_t input_bytes) {
  const auto start = [&] { return runner.run(core_request<&lend_all>(request), rt_core::RunsOn::CallingThread); };
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  std::optional<rt_core::Started<CoreOutcome>> call;
  if (input_bytes <= kHeldLockInputBytes) {
    const CallerFrameScope caller(frame);
    call.emplace(start());
    if (call->finished()) return std::move(*call).value();
  }
  std::optional<CoreOutcome> outputs;
  detail::run_released(frame, [&](const detail::ReleasedWait& wait) {
    if (!call) call.emplace(start());
    if (call->finished()) {
      outputs.emplace(std::move(*call).value());
    } else {
      wait(detail::store_into(std::move(*call).task(), outputs));
    }
  });
  return std::move(*outputs);
}

// A blocking call, whose inputs' error was raised when they were converted.
nb::list call(SyncRunner& self, CallRequest&& request, std::optional<nb::python_error>) {
  auto outputs = run_released(self.record.runner, request, self.record.input_bytes);
  if (!outputs) raise_runtime_error(outputs.error());
  return arrays_from_buffers(std::move(*outputs),
                             request.output_descs ? *request.output_descs : self.record.output_descs);
}

// The outcome of a request: the outputs as arrays, or the runtime error raised. It keeps the
// request's input producers, so that their views are let go with it, under the lock, and the
// descriptions of its outputs (the asyncio call gives every request its own).
PyOutcome outputs_outcome(CoreOutcome outputs, CallRequest request) {
  auto held = std::make_shared<CoreOutcome>(std::move(outputs));
  return [held, request = std::make_shared<CallRequest>(std::move(request))]() -> nb::object {
    if (!*held) raise_runtime_error(held->error());
    return arrays_from_buffers(std::move(**held), *request->output_descs);
  };
}

base::async::Task<PyOutcome> refused_outcome(nb::python_error refused) { co_return raising(std::move(refused)); }

// The rest of a call that could not finish where it started.
base::async::Task<PyOutcome> awaited_outcome(base::async::Task<CoreOutcome> running,
                                             std::shared_ptr<CallRequest> request) {
  auto outputs = co_await std::move(running);
  co_return outputs_outcome(std::move(outputs), std::move(*request));
}

// On a launch thread, which may block: the request computed right there when the model runs
// on the host and a worker is free at once, left to its task otherwise (which waits for a
// worker and delivers as soon as the call ends, where a blocking caller's turn would also serve
// the calls queued behind it first). The inputs are lent (copied where their layout is not the
// model's) without the interpreter lock; the buffers hold the arrays' views until the run has
// ended.
base::async::Started<PyOutcome> started_outcome(const rt_core::Runner& runner,
                                                const std::shared_ptr<CallRequest>& request) {
  rt_core::RunRequest core = core_request<&lend_all>(*request);
  if (auto outputs = runner.run_now(core)) return outputs_outcome(*std::move(outputs), std::move(*request));
  return awaited_outcome(runner.run(std::move(core)).task(), request);
}

// An asyncio call; the inputs' error (`refused`) is the awaitable's. The model never computes
// on the loop's thread: the request starts on a launch thread, and its outcome reaches the loop
// through its inbox.
nb::object call(AsyncRunner& self, CallRequest request, std::optional<nb::python_error> refused) {
  if (refused) return future_into_awaitable(refused_outcome(std::move(*refused)));
  if (!request.output_descs) request.output_descs = self.record.output_descs;
  return future_launched([runner = self.record.runner, request = std::make_shared<CallRequest>(std::move(request))] {
    return started_outcome(runner, request);
  });
}

// A call's inputs converted, with the error left to the call: the blocking flavour raises a bad
// input at once, the asyncio one hands it to the call's awaitable.
template <class Convert>
auto converted_inputs(const SyncRunner&, Convert&& convert) {
  return std::pair{convert(), std::optional<nb::python_error>()};
}

template <class Convert>
auto converted_inputs(const AsyncRunner&, Convert&& convert) {
  return deferred(std::forward<Convert>(convert));
}

// The run methods, the same code for both flavours. The inputs are converted before the output
// names are looked up: the blocking flavour reports a bad input first, the asyncio one a
// missing output name (the inputs' error is its awaitable's).
template <class Flavour>
auto run(Flavour& self, nb::handle inputs) {
  BorrowFlag::Shared borrow(self.record.borrow);
  if constexpr (std::is_same_v<Flavour, SyncRunner>) {
    // The producers made where the request keeps them: a blocking call moves none of them.
    CallRequest request{from_pytensors(inputs, self.record.input_descs), rt_core::RunRequest({}), std::nullopt};
    return call(self, std::move(request), std::nullopt);
  } else {
    auto [producers, refused] = converted_inputs(self, [&] { return from_pytensors(inputs, self.record.input_descs); });
    return call(self, positional_request(std::move(producers)), std::move(refused));
  }
}

template <class Flavour>
auto run_with(Flavour& self, nb::handle output_names, nb::handle inputs) {
  check_run_with_arguments(output_names, inputs);
  BorrowFlag::Shared borrow(self.record.borrow);
  auto [named, refused] = converted_inputs(
      self, [&] { return from_named_pytensors(nb::borrow<nb::dict>(inputs), self.record.input_descs); });
  return call(self, named_request(self.record, std::move(named), nb::borrow<nb::list>(output_names)),
              std::move(refused));
}

// The run methods of a flavour with their text signatures (their stubs: the Runner class of
// python/velmora/native_runtime/sync.pyi, from which the build writes the asyncio flavour's).
template <class Flavour>
void bind_run_methods(nb::class_<Flavour>& cls) {
  constexpr bool asynchronous = std::is_same_v<Flavour, AsyncRunner>;
  cls.def("run", &run<Flavour>, nb::arg("inputs").none());
  cls.def("run_with", &run_with<Flavour>, nb::arg("output_names").none(), nb::arg("inputs").none());
  set_method_signature(cls, "run", "($self, inputs)", asynchronous ? kAsyncRunDoc : nullptr);
  set_method_shortcut(cls, "run", nb::cpp_function(&run<Flavour>), 1);
  set_method_signature(cls, "run_with", "($self, output_names, inputs)");
}

nb::object async_close(AsyncRunner& self, bool warn_when_late) {
  auto closing = [&] {
    BorrowFlag::Exclusive borrow(self.record.borrow);
    return close_core(self.record.runner, self.record.owned_runtime);
  }();
  return future_into_awaitable(closed_outcome(std::move(closing), warn_when_late, kRunnerCloseLate));
}

bool close_sync_runner(SyncRunner& self) {
  BorrowFlag::Exclusive borrow(self.record.borrow);
  return block_on_released(close_core(self.record.runner, self.record.owned_runtime));
}

void exit_sync_runner(SyncRunner& self, nb::handle, nb::handle, nb::handle) {
  if (!close_sync_runner(self)) warn_after_blocking_call(runtime_warning_class(), kRunnerCloseLate);
}

// The traits, text signatures and registration that the two flavours share.
void register_runner_class(nb::module_ module, nb::handle cls, bool asynchronous) {
  set_class_traits(cls);
  set_method_signature(cls, "allocate", "($self)");
  if (asynchronous) {
    set_async_closing_signatures(cls);
  } else {
    set_closing_signatures(cls);
  }
  nb::setattr(cls, "__module__", nb::str(asynchronous ? "velmora.runtime" : "velmora.runtime.sync"));
  add_attribute(module, "Runner", cls);
}

}  // namespace

void check_run_with_arguments(nb::handle output_names, nb::handle inputs) {
  if (!PyList_Check(output_names.ptr())) raise_not_convertible("argument 'output_names': ", output_names, "PyList");
  if (!PyDict_Check(inputs.ptr())) raise_not_convertible("argument 'inputs': ", inputs, "PyDict");
}

RunnerRecord::RunnerRecord(rt_core::Runner made, std::optional<rt_core::Runtime> owned)
    : runner(std::move(made)),
      owned_runtime(std::move(owned)),
      model(std::make_shared<const rt_common::ModelIoMetadata>(runner.io())),
      input_descs(describe_all(model->input_descs())),
      output_descs(describe_all(model->output_descs())),
      input_bytes(total_input_bytes(input_descs)) {}

void bind_sync_runner(nb::module_ module) {
  nb::class_<SyncRunner> cls(module, "Runner");
  refuse_construction(cls, "Runner");
  bind_model_members(cls);
  bind_run_methods(cls);
  cls.def("close", &close_sync_runner);
  cls.def("__enter__", [](nb::handle self) {
    BorrowFlag::Shared borrow(nb::cast<SyncRunner&>(self).record.borrow);
    return nb::borrow(self);
  });
  cls.def("__exit__", &exit_sync_runner, nb::arg("exc_type").none(), nb::arg("exc_value").none(),
          nb::arg("traceback").none());

  register_runner_class(module, cls, false);
}

void bind_async_runner(nb::module_ module) {
  nb::class_<AsyncRunner> cls(module, "Runner", nb::is_final());
  refuse_construction(cls, "Runner");
  bind_model_members(cls);
  bind_run_methods(cls);
  cls.def("close", [](AsyncRunner& self) { return async_close(self, false); });
  cls.def("__aenter__", [](nb::handle self) {
    BorrowFlag::Shared borrow(nb::cast<AsyncRunner&>(self).record.borrow);
    return ready_awaitable(nb::borrow(self));
  });
  cls.def(
      "__aexit__", [](AsyncRunner& self, nb::handle, nb::handle, nb::handle) { return async_close(self, true); },
      nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none());

  register_runner_class(module, cls, true);
}

}  // namespace rt_python
