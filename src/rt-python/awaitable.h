// The asyncio bridge: native operations of the asynchronous classes run on the shared task
// runtime (or start on a launch thread: a thread of the runtime's blocking pool, which may block) and deliver to an
// asyncio future of the caller's event loop, completed on the loop's own thread. The creating calls hand out a
// `_ContextfulFuture` instead, which starts its operation only when awaited or entered with `async with`.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/async/started.h"
#include "base/async/task.h"

namespace rt_python {

namespace nb = nanobind;

// What a native operation ends with: called with the interpreter lock held (on the loop's
// thread, or on a worker thread for a loop without an inbox), it makes the result object or
// raises (nb::python_error) the exception to deliver.
using PyOutcome = std::function<nb::object()>;

// Starts `operation` on the shared task runtime at once and returns an asyncio future of the
// calling thread's running loop that receives its outcome. Called with the interpreter lock
// held; raises what `asyncio.get_running_loop` raises outside a loop, before anything starts.
// Cancelling the asyncio future abandons the operation at its next await.
nb::object future_into_awaitable(base::async::Task<PyOutcome> operation);

// The start of a launched call, on a launch thread: its outcome when it finished right there,
// otherwise the task that gives it. Without the interpreter lock.
using LaunchedStart = std::function<base::async::Started<PyOutcome>()>;

// Like future_into_awaitable, for a call that may finish where it starts without waiting for
// the task runtime: `start` runs on a launch thread, never on the loop's, and the task it may
// leave runs on the shared task runtime. Cancelling the asyncio future abandons that task at
// its next await; a call that finished where it started delivers nothing to a cancelled future.
nb::object future_launched(LaunchedStart start);

// A resolved awaitable: an asyncio future completing with `value` (the loop's `__aenter__`s).
nb::object ready_awaitable(nb::object value);

// A new `_ContextfulFuture` holding `pending`, which is started by the first await or entry.
nb::object contextful_future(base::async::Task<PyOutcome> pending);

// The submitter and receiver of a queue in the context-manager tuple of the blocking or the
// asynchronous flavour.
nb::object pair_into_tuple(nb::handle submitter, nb::handle receiver);
nb::object pair_into_atuple(nb::handle submitter, nb::handle receiver);

// A Python reference that a task may hold and drop on any thread.
class TaskHeldObject {
 public:
  explicit TaskHeldObject(nb::object object) : object_(std::move(object)) {}
  TaskHeldObject(TaskHeldObject&&) noexcept = default;
  TaskHeldObject& operator=(TaskHeldObject&&) = delete;
  ~TaskHeldObject();

  // The reference; handing it to the interpreter needs its lock, keeping it in native
  // storage does not.
  nb::object take() && { return std::move(object_); }
  // The object, borrowed.
  nb::handle get() const noexcept { return object_; }

 private:
  nb::object object_;
};

// An outcome that raises `error`.
PyOutcome raising(nb::python_error error);

// Runs a conversion whose error the awaitable raises, not the call: its value, or its error.
template <class Convert>
auto deferred(Convert&& convert) {
  std::pair<std::invoke_result_t<Convert>, std::optional<nb::python_error>> outcome;
  try {
    outcome.first = convert();
  } catch (nb::python_error& error) {
    outcome.second.emplace(std::move(error));
  }
  return outcome;
}

// The outcome of a close: `close` resolves to whether it finished in time, `__aexit__` to None
// after warning `late` (a VelmoraRuntimeWarning at the caller's line) when it did not.
base::async::Task<PyOutcome> closed_outcome(base::async::Task<bool> closing, bool warn_when_late, const char* late);

// Makes the bridge's classes and functions; called once while the module is made.
void init_awaitables(nb::module_ module);

}  // namespace rt_python
